#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowen::testing {

// A throwaway certificate authority and a server certificate that it signed
// for 127.0.0.1 and localhost, as PEM files in a folder.
struct TestCertificates {
  std::string caFile;    // the CA certificate: the value for SSL_CERT_FILE
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's private key
};

// Makes the files in `dir` with the openssl command line. Returns false (and
// prints why) when openssl is missing or fails.
bool MakeTestCertificates(const std::string& dir, TestCertificates* out);

// A listener on 127.0.0.1 (a free port) that forwards every connection to a
// backend on 127.0.0.1, byte for byte in both directions, and counts what it
// sees. With certificate files it ends TLS itself, so that a plain backend
// (the fake Messages API) is reached over HTTPS. Closing either side closes
// the other, so a client that hangs up is seen by the backend at once.
class FrontProxy {
 public:
  // Plain TCP.
  explicit FrontProxy(int backendPort);
  // TLS with the given certificate and key (PEM files).
  FrontProxy(int backendPort, const std::string& certFile, const std::string& keyFile);
  ~FrontProxy();
  FrontProxy(const FrontProxy&) = delete;
  FrontProxy& operator=(const FrontProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://..." with TLS.
  std::string base_url() const;

  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // TLS handshakes completed so far, and how many of them resumed a session.
  int Handshakes() const { return handshakes_.load(); }
  int ResumedHandshakes() const { return resumed_.load(); }
  // The next `count` connections are reset as soon as they are accepted,
  // before anything is read or forwarded.
  void ResetNext(int count) { resetNext_.store(count); }

 private:
  void start(int backendPort);
  void acceptLoop();
  void serve(int clientFd);

  struct TLS;
  std::unique_ptr<TLS> tls_;
  int backendPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> resetNext_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
};

}  // namespace tallowen::testing
