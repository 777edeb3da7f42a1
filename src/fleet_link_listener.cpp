// The fleet link's listening thread, subscribed to the fleet's channel on a
// connection of its own, which applies the other hosts' bans and lifts as
// they come; and the sentinels' watcher, which moves both connections to a
// new master when the sentinels name one. Neither holds the link's mtx while
// Redis or the manager is called.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"
#include "fleet_link.hpp"
#include "redis_reply.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
void fleet_link::listen_loop() {
  block_sigpipe();
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    std::string why;
    redisContext* c = connection.open(why);
    bool subscribed = false;
    if (c != nullptr) {
      const redis_reply r(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
      subscribed = r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY;
      if (!subscribed) why = "Redis at " + connection.server() + " refused SUBSCRIBE: " + c->errstr;
    }
    if (!subscribed) {
      if (c != nullptr) redisFree(c);
      went_down(why);
      if (!pause(backoff)) break;
      backoff = next_backoff(backoff, trying_since);
      continue;
    }
    backoff = 0.1;
    trying_since = {};
    const timeval forever{0, 0};
    redisSetTimeout(c, forever);  // stop() shuts the socket down instead
    {
      mutex_lock lock(mtx);
      if (stopping) {
        redisFree(c);
        break;
      }
      listen_fd = c->fd;
      listener_up = true;
      resync = true;  // what was published before the subscription
      caught_up = false;
    }
    queue.wake();
    for (;;) {
      void* v = nullptr;
      if (redisGetReplyFromReader(c, &v) != REDIS_OK) {
        why = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
        break;
      }
      if (v == nullptr) {
        // What is buffered now is one message not whole yet: past the
        // bound it is never kept, and the link is made again past it.
        if (c->reader->len - c->reader->pos > fleet_message_most + 64) {
          refused("a message of more than " + std::to_string(fleet_message_most) + " bytes");
          why = "a message of more than " + std::to_string(fleet_message_most) +
                " bytes from Redis at " + connection.server() + ": linked again";
          break;
        }
        if (redisBufferRead(c) != REDIS_OK) {
          why = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
          break;
        }
        continue;
      }
      const redis_reply r(v);
      if (r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 3 &&
          r.r->element[0]->type == REDIS_REPLY_STRING && text_of(r.r->element[0]) == "message" &&
          r.r->element[2]->type == REDIS_REPLY_STRING) {
        handle(text_of(r.r->element[2]));
      }
    }
    {
      mutex_lock lock(mtx);
      listen_fd = -1;
      listener_up = false;
    }
    redisFree(c);
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    went_down(why);
  }
}

void fleet_link::relink() {
  {
    mutex_lock lock(mtx);
    ++switches_heard;
    sender_relink = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }
  stop_signal.notify_all();
  queue.wake();
}

void fleet_link::watch_loop() {
  block_sigpipe();
  const std::string heard_name = connection.master() + " ";
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    std::string why;
    redisContext* c = connection.open_sentinel(why);
    bool subscribed = false;
    if (c != nullptr) {
      const redis_reply r(redisCommand(c, "SUBSCRIBE +switch-master"));
      subscribed = r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY;
    }
    if (!subscribed) {
      if (c != nullptr) redisFree(c);
      if (!pause(backoff)) break;
      backoff = next_backoff(backoff, trying_since);
      continue;
    }
    backoff = 0.1;
    trying_since = {};
    const timeval forever{0, 0};
    redisSetTimeout(c, forever);  // stop() shuts the socket down instead
    {
      mutex_lock lock(mtx);
      if (stopping) {
        redisFree(c);
        break;
      }
      watch_fd = c->fd;
    }
    for (;;) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) break;
      const redis_reply r(v);
      // "+switch-master NAME OLD_IP OLD_PORT NEW_IP NEW_PORT"
      if (r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 3 &&
          r.r->element[2]->type == REDIS_REPLY_STRING &&
          text_of(r.r->element[2]).rfind(heard_name, 0) == 0) {
        relink();
      }
    }
    {
      mutex_lock lock(mtx);
      watch_fd = -1;
    }
    redisFree(c);
  }
}

}  // namespace internal
}  // namespace vornik
