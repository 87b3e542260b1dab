#include "shell.h"

#include <exception>
#include <future>

namespace quorvel::shell {

void AppHandle::post_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([fn = std::move(fn), done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  fut.get();
}

}  // namespace quorvel::shell
