// A hiredis reply held for its scope. Not installed; needs hiredis.
#ifndef FENLOCK_SRC_REDIS_REPLY_HPP
#define FENLOCK_SRC_REDIS_REPLY_HPP

#include <hiredis/hiredis.h>

#include <string>

namespace vornik {
namespace internal {

// Owns one reply of hiredis (null: none) and frees it at the end of its scope.
struct redis_reply {
  redisReply* r;
  explicit redis_reply(void* v) : r(static_cast<redisReply*>(v)) {}
  ~redis_reply() {
    if (r != nullptr) freeReplyObject(r);
  }
  redis_reply(const redis_reply&) = delete;
  redis_reply& operator=(const redis_reply&) = delete;
};

// A string reply's text.
inline std::string text_of(const redisReply* r) { return std::string(r->str, r->len); }

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_REDIS_REPLY_HPP
