#include "extension/webserver/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "extension/platform/files.h"
#include "extension/text/system_error.h"
#include "extension/webserver/open_file_limit.h"
#include "extension/webserver/session.h"

namespace extension::webserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server::State {
  explicit State(asio::io_context& io) : acceptor(io), retryTimer(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::shared_ptr<const SessionContext> context;
};

namespace {

// How long to wait before accepting again when the process is out of descriptors and nothing idle could
// be closed.
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

std::size_t connectionCeiling(const Limits& limits) {
  const auto files = RaiseOpenFileLimit();
  if (!files) return limits.maxConnections;
  const std::size_t room = *files > RESERVED_FILES * 2 ? *files - RESERVED_FILES : *files / 2;
  return std::max<std::size_t>(1, std::min(limits.maxConnections, room));
}

// Opens the file as the TLS library would, to report a missing or unreadable file in plain words.
std::optional<api::Error> checkReadable(const std::string& path) {
  const int fd = platform::OpenFile(platform::PathFromUtf8(path), O_RDONLY | platform::OPEN_PRIVATE);
  if (fd < 0) return api::Error{fmt::format("open {}: {}", path, text::SystemErrorText(errno))};
  ::close(fd);
  return std::nullopt;
}

api::Result<std::shared_ptr<ssl::context>> makeTlsContext(const model::config::ServerConfig& config) {
  for (const std::string& path : {config.CertFilePath, config.KeyFilePath}) {
    if (auto error = checkReadable(path)) return std::unexpected(*error);
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context->use_certificate_chain_file(config.CertFilePath, ec);
  if (ec) return api::Fail(fmt::format("tls: certificate {}: {}", config.CertFilePath, ec.message()));
  context->use_private_key_file(config.KeyFilePath, ssl::context::pem, ec);
  if (ec) return api::Fail(fmt::format("tls: private key {}: {}", config.KeyFilePath, ec.message()));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return api::Fail("tls: private key does not match public key");
  }
  return context;
}

// Binds ":port": every IPv6 and IPv4 address on one socket, or IPv4 alone where there is no IPv6.
api::Status listen(tcp::acceptor& acceptor, int port) {
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) return api::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return api::Fail(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return api::Fail(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return api::Fail(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
  return {};
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> acceptConnections(std::shared_ptr<Server::State> state) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::make_strand(state->acceptor.get_executor()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (!state->acceptor.is_open()) co_return;
    if (!ec) {
      StartSession(std::move(socket), state->context);
      continue;
    }
    // Out of descriptors below the ceiling (something else holds them): give up an idle connection. Other
    // failures (a connection reset before it was accepted) pass by themselves.
    if (isOutOfDescriptors(ec) && state->context->table->EvictIdle()) continue;
    state->retryTimer.expires_after(ACCEPT_RETRY);
    co_await state->retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

api::Result<std::unique_ptr<Server>> Server::Start(Runtime& runtime, const model::config::ServerConfig& config,
                                                   std::shared_ptr<RequestHandler> routes,
                                                   std::shared_ptr<UpgradeHandler> upgrade, Limits limits) {
  auto state = std::make_shared<State>(runtime.Io());
  if (auto listening = listen(state->acceptor, config.Port); !listening) return std::unexpected(listening.error());
  std::shared_ptr<ssl::context> tls;
  if (config.UseSSL) {
    auto context = makeTlsContext(config);
    if (!context) return std::unexpected(context.error());
    tls = std::move(*context);
  }
  const auto table = std::make_shared<ConnectionTable>(connectionCeiling(limits));
  state->context = std::make_shared<const SessionContext>(
      SessionContext{limits, table, std::move(tls), std::move(routes), std::move(upgrade), runtime.Device()});
  asio::co_spawn(state->acceptor.get_executor(), acceptConnections(state), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

int Server::Port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t Server::ConnectionCount() const { return state_->context->table->Count(); }

std::size_t Server::ConnectionCeiling() const { return state_->context->table->Ceiling(); }

}  // namespace extension::webserver
