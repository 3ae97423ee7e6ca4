#include "fakes/tls_front.h"

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace fakes {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One client connection: the TLS side and its plain twin to the backend,
// each read relayed as a write to the other. Everything runs on the one
// thread of the io_context, so the TLS stream never sees two reads or two
// writes at once.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket client, ssl::context& context, tcp::endpoint backend)
      : tls_(std::move(client), context), plain_(tls_.get_executor()), backend_(backend) {}

  void Start() {
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return;  // a client that refused the certificate
      self->plain_.async_connect(self->backend_, [self](error_code ec) {
        if (ec) return self->closeAll();
        self->relayFromClient();
        self->relayFromBackend();
      });
    });
  }

 private:
  void relayFromClient() {
    tls_.async_read_some(asio::buffer(fromClient_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        error_code ignored;
        self->plain_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(self->plain_, asio::buffer(self->fromClient_, n), [self](error_code ec, size_t) {
        if (ec) return self->closeAll();
        self->relayFromClient();
      });
    });
  }

  void relayFromBackend() {
    plain_.async_read_some(asio::buffer(fromBackend_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        self->tls_.async_shutdown([self](error_code) { self->closeAll(); });
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->fromBackend_, n), [self](error_code ec, size_t) {
        if (ec) return self->closeAll();
        self->relayFromBackend();
      });
    });
  }

  void closeAll() {
    error_code ignored;
    tls_.lowest_layer().close(ignored);
    plain_.close(ignored);
  }

  ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  tcp::endpoint backend_;
  std::array<char, 16384> fromClient_{};
  std::array<char, 16384> fromBackend_{};
};

}  // namespace

struct TlsFront::Impl {
  // Before the io_context, so that connections still pending when it goes
  // away are gone before their context is.
  ssl::context context{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint backend;
  std::atomic<size_t> accepted{0};
  std::thread thread;

  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket client) {
      if (ec) return;  // closed at shutdown
      ++accepted;
      std::make_shared<Relay>(std::move(client), context, backend)->Start();
      acceptNext();
    });
  }
};

TlsFront::TlsFront(const std::string& certFile, const std::string& keyFile, uint16_t backendPort, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->context.use_certificate_chain_file(certFile);
  impl_->context.use_private_key_file(keyFile, ssl::context::pem);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  impl_->backend = tcp::endpoint(loopback, backendPort);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(tcp::endpoint(loopback, port));
  impl_->acceptor.listen();
  impl_->acceptNext();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TlsFront::~TlsFront() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t TlsFront::accepted() const { return impl_->accepted.load(); }

}  // namespace fakes
