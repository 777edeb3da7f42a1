'use strict';
// Run before the addon is built (npm's install script): the library must
// be where pkg-config finds it, or node-gyp would fail with pkg-config's
// bare message. Says what to install instead, and fails the install.
const { execFileSync } = require('node:child_process');

try {
  execFileSync('pkg-config', ['--exists', 'fenlock'], { stdio: 'ignore' });
} catch (e) {
  const why = e.code === 'ENOENT' ? 'pkg-config is not installed' : 'pkg-config finds no fenlock';
  process.stderr.write(
    `fenlock: ${why}. The addon is built against the installed library: install ` +
      'the libfenlock-dev package (beside libfenlock0.22), or point PKG_CONFIG_PATH at the ' +
      'lib/pkgconfig folder of a shared build you installed (cmake -DBUILD_SHARED_LIBS=ON).\n');
  process.exit(1);
}
