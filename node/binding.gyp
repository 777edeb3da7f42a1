# The addon, on the installed library found by pkg-config (fenlock.pc):
# its headers, its shared library, and that library's folder as the
# addon's run path.
{
  "targets": [{
    "target_name": "fenlock",
    "sources": ["src/addon.cpp"],
    "include_dirs": [
      "<!(node -p \"require('node-addon-api').include_dir\")",
      "<!(pkg-config --variable=includedir fenlock)"
    ],
    "libraries": [
      "<!@(pkg-config --libs fenlock)",
      "-Wl,-rpath,<!(pkg-config --variable=libdir fenlock)"
    ],
    "defines": ["NAPI_VERSION=8", "NAPI_CPP_EXCEPTIONS", "NODE_ADDON_API_DISABLE_DEPRECATED"],
    "cflags!": ["-fno-exceptions"],
    "cflags_cc!": ["-fno-exceptions"],
    "cflags_cc": ["-std=c++17", "-fexceptions", "-Wall", "-Wextra"]
  }]
}
