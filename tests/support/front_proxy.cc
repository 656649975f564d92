/*
 * Relays TCP connections between a client and a backend on loopback, ending TLS on the client side
 * when a certificate was given. An accept thread counts each connection and starts one worker for
 * it; the worker dials the backend and passes bytes both ways until either side ends. The socket
 * and worker lists are shared under mu_, and the destructor relies on them to wake and join the
 * workers. The certificates come from a separate function that runs the openssl command three
 * times.
 */
#include "support/front_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallowen::testing {
namespace {

// The log is appended to, so a failure prints the output of the earlier commands along with its
// own.
bool run(const std::string& command, const std::string& log) {
  if (std::system((command + " >>'" + log + "' 2>&1").c_str()) == 0) return true;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::fprintf(stderr, "failed: %s\n%s\n", command.c_str(), text.str().c_str());
  return false;
}

// Returns a connected socket that the caller must close, or -1, in which case nothing is left
// open.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  // send may take only part: if it takes 4 bytes of 10, the next turn sends the other 6.
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all of `data` to a non-blocking TLS connection.
bool sslWriteAll(SSL* ssl, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // OpenSSL expects a write that could not finish to be repeated with the same data and length.
    // Both change only after a success, so the retry keeps to that.
    const int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    // TLS may have to read before it can write, so the wait is for whichever direction OpenSSL
    // asked for. After 100 ms the write is tried again in any case.
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

}  // namespace

// The paths are put in single quotes for the shell, so `dir` must not contain one. On failure *out
// is left untouched.
bool MakeTestCertificates(const std::string& dir, TestCertificates* out) {
  const std::string log = dir + "/openssl.log";
  const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
  const std::string cert = dir + "/server.pem", key = dir + "/server.key";
  const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the CA and its key must exist before the last command signs the server's
  // request with them. The first failure skips the rest.
  const bool ok =
      run("openssl req -x509 -new" + ec + " -keyout '" + caKey + "' -out '" + ca +
              "' -days 2 -subj '/CN=Throwaway Test CA'"
              " -addext 'basicConstraints=critical,CA:TRUE'"
              " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
          log) &&
      run("openssl req -new" + ec + " -keyout '" + key + "' -out '" + csr +
              "' -subj '/CN=127.0.0.1'",
          log) &&
      run("openssl x509 -req -in '" + csr + "' -CA '" + ca + "' -CAkey '" + caKey +
              "' -set_serial 1 -days 2 -extfile '" + ext + "' -out '" + cert + "'",
          log);
  if (!ok) return false;
  *out = TestCertificates{ca, cert, key};
  return true;
}

struct FrontProxy::TLS {
  SSL_CTX* ctx = nullptr;
  ~TLS() { SSL_CTX_free(ctx); }
};

// Leaves tls_ null, which is how serve() and base_url() know the proxy is plain.
FrontProxy::FrontProxy(int backendPort) { start(backendPort); }

FrontProxy::FrontProxy(int backendPort, const std::string& certFile,
                       const std::string& keyFile)
    : tls_(std::make_unique<TLS>()) {
  // The context is loaded in full before start() launches the thread whose workers use it.
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(tls_->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  start(backendPort);
}

void FrontProxy::start(int backendPort) {
  // A write to a client that has gone must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  backendPort_ = backendPort;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind picks a free one and getsockname writes it back into addr.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("front proxy");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set first, so that the accept woken by the shutdown ends its
// loop. Once the acceptor is joined no worker can be added, so workers_ can be walked without the
// lock. The joins must also be outside the lock, because each worker takes mu_ before it ends.
FrontProxy::~FrontProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only shut down, which wakes a worker waiting on the socket; closing it is left to serve().
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
}

std::string FrontProxy::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FrontProxy::acceptLoop() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    // Without this a reply split over two writes waits for a delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After ResetNext(2) the next two connections are reset and the third is forwarded. Reset ones
    // are still in Connections().
    if (resetNext_.load() > 0) {
      --resetNext_;
      // A zero linger time turns the close into a reset.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Listed before its worker starts, so the destructor can find the socket of any running
    // worker.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FrontProxy::serve(int clientFd) {
  const int backend = connectLoopback(backendPort_);
  if (backend >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(backend);
  }
  SSL* ssl = nullptr;
  bool ok = backend >= 0;
  if (ok && tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, clientFd);
    // The handshake runs on the blocking socket, so one call sees it through. The socket turns
    // non-blocking afterwards, because a readable socket may hold only part of a TLS record and
    // SSL_read would then block the other direction.
    ok = SSL_accept(ssl) == 1;
    if (ok) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      ::fcntl(clientFd, F_SETFL, ::fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    }
  }
  char buf[16384];
  while (ok && !stopping_) {
    pollfd fds[2] = {{clientFd, POLLIN, 0}, {backend, POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted are invisible to poll, so with some left the poll
    // must not wait. Otherwise they could sit there until the peer sent more.
    const bool pending = ssl && SSL_pending(ssl) > 0;
    ::poll(fds, 2, pending ? 0 : 200);
    // Any event counts, hang-ups and errors too, so that the read below finds the end of the
    // connection.
    if (pending || fds[0].revents) {
      if (ssl) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          ok = sendAll(backend, buf, static_cast<std::size_t>(n));
        } else {
          const int err = SSL_get_error(ssl, n);
          // An incomplete record is no reason to stop; a close or a real error is.
          ok = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        }
      } else {
        const ssize_t n = ::recv(clientFd, buf, sizeof buf, 0);
        ok = n > 0 && sendAll(backend, buf, static_cast<std::size_t>(n));
      }
    }
    if (ok && fds[1].revents) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      // A failed recv gives -1, which would become a huge size if cast as it is.
      const auto size = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      ok = n > 0 && (ssl ? sslWriteAll(ssl, clientFd, buf, size)
                         : sendAll(clientFd, buf, size));
    }
  }
  if (ssl) SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  // Each socket leaves the list and is closed under one lock, so the destructor cannot shut down a
  // number that the system has given to something else. SSL_free does not close clientFd, as
  // SSL_set_fd leaves it to the caller.
  for (int fd : {clientFd, backend}) {
    if (fd < 0) continue;
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  }
}

}  // namespace tallowen::testing
