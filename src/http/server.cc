// The server's lifetime: the I/O contexts and their threads, the listener,
// and the stops, graceful or not.
#include "http/server.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Asio under -std=c++20
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/connections.h"
#include "http/dispatcher.h"
#include "http/listener.h"

namespace tallowen::http {

namespace {

namespace net = boost::asio;

// One I/O thread per CPU that the process may run on, from two to eight:
// short handlers run on these threads.
int ioThreadCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::clamp(allowed, 2, 8);
}

// How long the replies to the requests cancelled by a stop may take to be
// written.
constexpr std::chrono::seconds kLastReplies(1);

void runIo(net::io_context& context) {
  // A session sends some bodies with sendfile, which, unlike a send on the
  // socket, raises SIGPIPE when the client has gone. Blocked here, the
  // signal stays pending on this thread and harms nothing; the call fails
  // with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (true) {
    // An exception that escapes a completion handler ends only the
    // connection whose handler threw; the loop goes on with the others.
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      base::Log(std::string("http: ") + e.what());
    }
  }
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, Limits limits) : dispatcher(router), connections(limits) {
    // One thread runs each context, which lets Asio skip some locking.
    for (int i = ioThreadCount(); i > 0; --i) iocs.push_back(std::make_unique<net::io_context>(1));
    std::vector<net::io_context*> contexts;
    for (auto& c : iocs) contexts.push_back(c.get());
    listener =
        std::make_unique<Listener>(*iocs.back(), contexts, dispatcher, connections,
                                   [this](std::string message) { fail(std::move(message)); });
  }

  // The listener's context goes first: its pending accept holds a socket
  // of another context, which must still exist when the accept is dropped.
  ~Impl() {
    listener.reset();
    while (!iocs.empty()) iocs.pop_back();
  }

  void fail(std::string message) EXCLUDES(mu) {
    base::LockGuard<base::Mutex> lock(mu);
    if (!failure) failure = Error(std::move(message));
    cv.notify_all();
  }

  // What the connections use, declared first so that it goes last.
  Dispatcher dispatcher;
  ConnectionSet connections;
  // Guards whether the server has started, stopped or failed; cv tells a
  // change to Run.
  base::Mutex mu;
  std::condition_variable_any cv;
  bool listening = false;  // set by Listen, before any other call
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);
  // Filled by Start under mu while not stopped, and used by Stop alone once
  // it has set stopped.
  std::vector<std::thread> threads;
  // One context per I/O thread, run by that thread alone: a connection stays
  // on one thread for its whole life, so a reply posted from a handler wakes
  // exactly that thread and no completion is handed between I/O threads.
  // The listener lives on the last one, which goes first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  // Goes before the contexts: its pending accept holds a socket of one.
  std::unique_ptr<Listener> listener;
};

Server::Server(const Router& router, Limits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

Server::~Server() { Stop(); }

Status Server::Listen(const std::string& addr) {
  Status s = impl_->listener->Listen(addr);
  if (s) impl_->listening = true;
  return s;
}

int Server::Port() const { return impl_->listener->Port(); }

void Server::Start() {
  base::LockGuard<base::Mutex> lock(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (auto& context : impl_->iocs) {
    impl_->work.push_back(net::make_work_guard(*context));
    impl_->threads.emplace_back([&context] { runIo(*context); });
  }
}

Status Server::Run() {
  if (!impl_->listening) return Error("http: Run called before a successful Listen");
  Start();
  base::LockGuard<base::Mutex> lock(impl_->mu);
  while (!impl_->stopped && !impl_->failure.has_value()) impl_->cv.wait(impl_->mu);
  if (impl_->failure) return *impl_->failure;
  return Status::Ok();
}

void Server::Stop() {
  {
    base::LockGuard<base::Mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  impl_->work.clear();
  for (auto& context : impl_->iocs) context->stop();
  for (std::thread& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // No request is read any more: the clients of those still running are
  // gone as far as their handlers are concerned.
  impl_->dispatcher.CancelAll();
  impl_->dispatcher.WaitIdle();
  impl_->listener->Close();  // no thread runs its context any more
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool running;
  {
    base::LockGuard<base::Mutex> lock(impl_->mu);
    running = impl_->started && !impl_->stopped;
  }
  // Stop takes the lock itself.
  if (!running) return Stop();
  impl_->connections.StopAll();
  auto closed = std::make_shared<std::promise<void>>();
  net::post(*impl_->iocs.back(), [this, closed] {
    impl_->listener->Close();
    closed->set_value();
  });
  closed->get_future().wait_until(deadline);
  if (!impl_->connections.WaitEmpty(deadline)) {
    // The requests still running are cancelled while the connections can
    // still write, so that each gets a reply before it closes.
    impl_->connections.Expire();
    impl_->dispatcher.CancelAll();
    impl_->dispatcher.WaitIdle();
    impl_->connections.WaitEmpty(std::chrono::steady_clock::now() + kLastReplies);
  }
  Stop();
}

Status ListenAndServe(const std::string& addr, const Router& router) {
  Server server(router);
  if (Status s = server.Listen(addr); !s) return s;
  return server.Run();
}

}  // namespace tallowen::http
