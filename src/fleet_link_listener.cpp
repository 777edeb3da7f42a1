// The fleet link's two subscribed threads, on one loop: the listener,
// subscribed to the fleet's channel, which applies the other hosts' bans
// and lifts as they come; and, through sentinels, the watcher, subscribed
// to a sentinel's +switch-master, which moves both links to a new master
// of this fleet's name. Neither holds the link's mtx while Redis or the
// manager is called.
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "fleet.hpp"
#include "fleet_link.hpp"
#include "redis_reply.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {

void fleet_link::listen_loop() { keep_subscribed(subscriber::listener); }

void fleet_link::watch_loop() { keep_subscribed(subscriber::watcher); }

void fleet_link::keep_subscribed(subscriber who) {
  block_sigpipe();
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    std::string why;
    redisContext* c = subscribe(who, why);
    if (c == nullptr) {
      if (who == subscriber::listener) went_down(why);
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
      linked(who, c->fd);
    }
    if (who == subscriber::listener) queue.wake();  // the sender reads the keys
    why = read_replies(c, who);
    {
      mutex_lock lock(mtx);
      unlinked(who);
    }
    redisFree(c);
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    if (who == subscriber::listener) went_down(why);
  }
}

redisContext* fleet_link::subscribe(subscriber who, std::string& why) {
  redisContext* c =
      who == subscriber::listener ? connection.open(why) : connection.open_sentinel(why);
  if (c == nullptr) return nullptr;
  const redis_reply r(who == subscriber::listener
                          ? redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size())
                          : redisCommand(c, "SUBSCRIBE +switch-master"));
  if (r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY) return c;
  why = "Redis at " + connection.server() + " refused SUBSCRIBE: " + c->errstr;
  redisFree(c);
  return nullptr;
}

void fleet_link::linked(subscriber who, int fd) {
  if (who == subscriber::watcher) {
    watch_fd = fd;
    return;
  }
  listen_fd = fd;
  listener_up = true;
  resync = true;  // what was published before the subscription
  caught_up = false;
}

void fleet_link::unlinked(subscriber who) {
  if (who == subscriber::watcher) {
    watch_fd = -1;
    return;
  }
  listen_fd = -1;
  listener_up = false;
}

std::string fleet_link::read_replies(redisContext* c, subscriber who) {
  // "+switch-master NAME OLD_IP OLD_PORT NEW_IP NEW_PORT"
  const std::string switched = connection.master() + " ";
  for (;;) {
    void* v = nullptr;
    if (redisGetReplyFromReader(c, &v) != REDIS_OK) {
      return "the link to Redis at " + connection.server() + " broke: " + c->errstr;
    }
    if (v == nullptr) {
      // What is buffered now is one message not whole yet: past the bound
      // it is never kept, and the link is made again past it.
      if (c->reader->len - c->reader->pos > fleet_message_most + 64) {
        refused("a message of more than " + std::to_string(fleet_message_most) + " bytes");
        return "a message of more than " + std::to_string(fleet_message_most) +
               " bytes from Redis at " + connection.server() + ": linked again";
      }
      if (redisBufferRead(c) != REDIS_OK) {
        return "the link to Redis at " + connection.server() + " broke: " + c->errstr;
      }
      continue;
    }
    const redis_reply r(v);
    if (r.r->type != REDIS_REPLY_ARRAY || r.r->elements != 3 ||
        r.r->element[2]->type != REDIS_REPLY_STRING) {
      continue;
    }
    const std::string text = text_of(r.r->element[2]);
    if (who == subscriber::watcher) {
      if (text.rfind(switched, 0) == 0) relink();
    } else if (r.r->element[0]->type == REDIS_REPLY_STRING &&
               text_of(r.r->element[0]) == "message") {
      handle(text);
    }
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

}  // namespace internal
}  // namespace vornik
