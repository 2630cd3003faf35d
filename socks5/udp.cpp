// UDP on the server side: the ASSOCIATE reply, exchanges, their reply task and the default
// datagram handler.
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "socks5/server.h"
#include "socks5/util.h"
#include "toolbox/address.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace socks5 {

namespace {

using namespace asio::experimental::awaitable_operators;
using toolbox::kTuple;

// A numeric IP with a fully decimal port up to 65535 becomes an endpoint directly; anything else
// goes to the resolver, raced against a 10-second timer.
asio::awaitable<Result<asio::ip::udp::endpoint>> ResolveUDP(const std::string& address) {
  using R = Result<asio::ip::udp::endpoint>;
  auto [hp, err] = toolbox::SplitHostPort(address);
  if (err) co_return R{{}, err};
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  // from_chars must consume the whole port text, so "80x" or an empty port is not numeric and goes
  // to the resolver unchanged.
  bool numeric = perr == std::errc() && end == hp.port.data() + hp.port.size() && port <= 65535;
  if (!ec && numeric) co_return R{{ip, static_cast<uint16_t>(port)}, {}};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  asio::steady_timer timer(ex, std::chrono::seconds(10));
  // The || operator waits for whichever operation finishes first and cancels the other; index 1
  // means the timer finished first, reported as a timeout.
  auto which = co_await (resolver.async_resolve(hp.host, hp.port, kTuple) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return R{{}, Error::New("lookup " + hp.host + ": i/o timeout")};
  auto [rec, results] = std::get<0>(which);
  if (rec) co_return R{{}, Error::New("lookup " + hp.host + ": " + rec.message())};
  // An IPv4 answer first, as the dialer does.
  for (auto& r : results) {
    // Returns the first IPv4 answer; if there is none, the first answer of any family.
    if (r.endpoint().address().is_v4()) co_return R{r.endpoint(), {}};
  }
  co_return R{results.begin()->endpoint(), {}};
}

std::string Q(const std::string& s) { return FormatText(s); }

// Copies datagrams from the remote socket back to the client until a read or send fails; the
// guard's destructor runs CleanUpExchange on every exit, and the gauge hold counts the loops
// running.
asio::awaitable<void> ReplyLoop(std::shared_ptr<Server> s, std::shared_ptr<UDPExchange> ex) {
  toolbox::GaugeHold live(toolbox::GetGauge("socks5.udp"));
  struct CleanUp {
    Server& s;
    std::shared_ptr<UDPExchange>& ex;
    ~CleanUp() { s.CleanUpExchange(ex); }
  } clean_up{*s, ex};
  // The reference stays valid because ex, held by this coroutine, keeps RemoteConn alive.
  auto& remote = *ex->RemoteConn;
  // The header names the client itself; it is written once in front of the receive area so
  // each reply leaves without a copy.
  auto block = EndpointBlock(ex->ClientAddr.address(), ex->ClientAddr.port());
  // Two reserved bytes, fragment 0, then the client's type, address and port: 10 bytes for an IPv4
  // client, 22 for IPv6.
  toolbox::Bytes header = {0, 0, 0, block.Atyp};
  header.insert(header.end(), block.Addr.begin(), block.Addr.end());
  header.insert(header.end(), block.Port.begin(), block.Port.end());
  const size_t h = header.size();
  constexpr size_t kMax = 65536;
  // Not zero-filled: pages that no datagram reaches stay untouched and cost no memory.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(h + kMax);
  std::copy(header.begin(), header.end(), buf.get());
  for (;;) {
    // Renewed before every read, so the exchange ends once the remote stays silent for
    // UDPDeadline; zero sets no deadline here.
    if (s->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(s->UDPDeadline));
    auto [n, err] = co_await remote.Read(std::span<uint8_t>(buf.get() + h, kMax));
    if (err) {
      toolbox::Log(err.Message());
      co_return;
    }
    ByteView data(buf.get() + h, n);
    if (Debug) {
      toolbox::Log("Got UDP data from remote. client: " + Q(AddrKey(ex->ClientAddr)) +
                   " server: " + Q(remote.LocalAddr()) + " remote: " + Q(remote.RemoteAddr()) +
                   " data: " + FormatBytes(data));
    }
    // The send starts at offset 0, so the header written once leaves in front of every payload.
    if (auto serr = s->SendToClient(ex->ClientAddr, ByteView(buf.get(), h + n))) {
      toolbox::Log(serr.Message());
      co_return;
    }
    if (Debug) {
      toolbox::Log("Sent Datagram. client: " + Q(AddrKey(ex->ClientAddr)) + " server: " +
                   Q(remote.LocalAddr()) + " remote: " + Q(remote.RemoteAddr()) + " data: " +
                   FormatBytes(ByteView(buf.get(), 2)) + " " + FormatByte(0) + " " +
                   FormatByte(block.Atyp) + " " + FormatBytes(block.Addr) + " " +
                   FormatBytes(block.Port) + " " + FormatBytes(data) + " datagram address: " +
                   Q(ToAddress(block.Atyp, block.Addr, block.Port)));
    }
  }
}

}  // namespace

// An exchange without a remote socket reports closed instead of dereferencing null.
Error UDPExchange::Send(ByteView data) const {
  if (!RemoteConn) return toolbox::ErrClosed();
  return RemoteConn->SendNow(data);
}

std::shared_ptr<UDPExchange> NewUDPExchange(const asio::ip::udp::endpoint& client,
                                            toolbox::UdpConn remote) {
  auto ex = std::make_shared<UDPExchange>();
  ex->ClientAddr = client;
  ex->RemoteConn = std::make_shared<toolbox::UdpConn>(std::move(remote));
  return ex;
}

// Runs on the remote socket's executor; shared_from_this keeps the Server alive while the loop
// runs, so the Server must be owned by a shared_ptr.
void Server::StartReplyLoop(std::shared_ptr<UDPExchange> exchange) {
  auto ex = exchange->RemoteConn->get_executor();
  toolbox::Spawn(ex, ReplyLoop(shared_from_this(), std::move(exchange)));
}

// Resolves the address the client announced, then replies with the server's UDP endpoint. On a
// resolve failure it writes a host-unreachable reply and returns the resolve error, unless that
// write itself failed.
asio::awaitable<Result<asio::ip::udp::endpoint>> Request::UDP(
    TcpConn& c, const asio::ip::udp::endpoint& serverAddr) const {
  using R = Result<asio::ip::udp::endpoint>;
  auto fail = [&](Error err) -> asio::awaitable<R> {
    if (auto werr = co_await NewFailureReply(*this, RepHostUnreachable).WriteTo(c)) {
      co_return R{{}, werr};
    }
    co_return R{{}, err};
  };
  auto [announced, err] = co_await ResolveUDP(Address());
  if (err) co_return co_await fail(err);
  if (Debug) toolbox::Log("Client wants to start UDP talk use " + AddrKey(announced));
  auto b = EndpointBlock(serverAddr.address(), serverAddr.port());
  if (auto werr = co_await NewReply(RepSuccess, b.Atyp, b.Addr, b.Port).WriteTo(c)) {
    co_return R{{}, werr};
  }
  co_return R{announced, {}};
}

// Forwards only when an exchange already exists for this client; otherwise it returns false and
// leaves err untouched.
bool DefaultHandle::UDPHandleNow(Server& s, const asio::ip::udp::endpoint& addr, Datagram& d,
                                 Error& err) {
  auto ex = s.UDPExchanges.Get(AddrKey(addr));
  if (!ex) return false;
  err = (*ex)->Send(d.Data);
  return true;
}

asio::awaitable<Error> DefaultHandle::UDPHandle(Server& s, const asio::ip::udp::endpoint& addr,
                                                Datagram& d) {
  // Exchanges are keyed by the client's address text, so each client source address maps to at
  // most one remote socket.
  auto key = AddrKey(addr);
  // Every datagram of a client goes where its first one went, while the exchange lives.
  if (auto ex = s.UDPExchanges.Get(key)) co_return (*ex)->Send(d.Data);
  std::string destination = d.Address();
  if (Debug) toolbox::Log("Call udp: " + Q(destination));
  auto [remote, err] = co_await Dial->DialUDP(destination);
  if (err) co_return err;
  auto ex = NewUDPExchange(addr, std::move(remote));
  if (Debug) {
    toolbox::Log("Created remote UDP conn for client. client: " + Q(key) + " server: " +
                 Q(ex->RemoteConn->LocalAddr()) + " remote: " + Q(destination));
  }
  // Stored before the first send, so the client's later datagrams reuse it; DeleteIf removes the
  // entry only while it still holds this exchange.
  s.UDPExchanges.Set(key, ex);
  if (auto serr = ex->Send(d.Data)) {
    // No reply task would ever read or close this socket: drop it now. The client's
    // association stays; its next datagram tries again.
    s.UDPExchanges.DeleteIf(key, ex);
    ex->RemoteConn->Close();
    co_return serr;
  }
  if (Debug) {
    toolbox::Log("Sent UDP data to remote. client: " + Q(key) + " server: " +
                 Q(ex->RemoteConn->LocalAddr()) + " remote: " + Q(ex->RemoteConn->RemoteAddr()) +
                 " data: " + FormatBytes(d.Data));
  }
  // The reply loop starts only after the first send succeeds, so the failure branch above is the
  // one place this function closes the socket.
  s.StartReplyLoop(std::move(ex));
  co_return Error{};
}

}  // namespace socks5
