// vornik::fenlock: the interface, each member handed to the manager.
#include "fenlock/fenlock.hpp"

#include "manager.hpp"
#include "metrics.hpp"

namespace vornik {
namespace {

// Both constructors end in one place: the four plain arguments are packed into a _settings and
// passed to the settings constructor, which builds the manager. From then on the calls go through
// `self` and hold no state or lock of their own here. Metrics take one more step, turning a health
// reading into text.
_settings four_arguments(std::uint32_t ban_minutes, std::uint32_t window_minutes,
                         std::uint32_t limit, const std::string& db_path) {
  _settings s;
  s.ban_minutes = ban_minutes;
  s.window_minutes = window_minutes;
  s.limit = limit;
  s.db_path = db_path;
  // Emptied on purpose of effect: no default entry of never_ban applies to a fenlock built from
  // the four arguments.
  s.never_ban.clear();
  return s;
}

}  // namespace

fenlock::fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
                 const std::uint32_t& limit, const std::string& db_path)
    : fenlock(four_arguments(ban_minutes, window_minutes, limit, db_path)) {}

fenlock::fenlock(const _settings& settings) : self(std::make_unique<internal::manager>(settings)) {}

fenlock::~fenlock() {
  // In a child forked after it was made, the manager's threads do not run
  // and its locks may be held by none: it is let go, not stopped.
  if (self->forked()) (void)self.release();
}

// In such a child every call is refused: fail() and unfail() count
// nothing, a ban or a lift is not made, and nothing is listed.
void fenlock::fail(const std::string& ip) {
  if (!self->forked()) self->fail(ip);
}
bool fenlock::unfail(const std::string& ip) { return !self->forked() && self->unfail(ip); }
bool fenlock::ban(const std::string& ip) { return !self->forked() && self->ban(ip); }
bool fenlock::ban_until_lifted(const std::string& ip) {
  return !self->forked() && self->ban_until_lifted(ip);
}
bool fenlock::is_banned(const std::string& ip) const {
  return !self->forked() && self->is_banned(ip);
}
bool fenlock::lift(const std::string& ip) { return !self->forked() && self->lift(ip); }
std::vector<_ban> fenlock::bans() const {
  return self->forked() ? std::vector<_ban>() : self->bans();
}
_health fenlock::health() const { return self->forked() ? _health() : self->health(); }

std::string fenlock::metrics() const {
  return self->forked() ? std::string() : internal::metrics_text(self->health());
}
bool fenlock::wait_idle(double seconds) const {
  return !self->forked() && self->wait_idle(seconds);
}

}  // namespace vornik
