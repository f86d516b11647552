/*
 * Runs an HTTP or HTTPS server on its own thread and answers GET requests from a table of scripted
 * answers, falling back to built-in ones. start binds, launches the thread and returns once the
 * server is running. The handler logs each target and picks the answer under lock_, which answer()
 * and targets() also take, so tests may call them while requests are being served.
 */
#include "ip_services.h"

#include <httplib.h>

namespace qv::testpeers {
namespace {

std::string replace_peer(std::string body, const std::string& peer) {
  // Ends because an address never contains "{peer}" itself; 6 is the length of that mark.
  for (size_t at; (at = body.find("{peer}")) != std::string::npos;) body.replace(at, 6, peer);
  return body;
}

IpService::Answer default_answer(const std::string& path) {
  if (path == "/line/") return {200, "{peer}\n", "text/plain; charset=utf-8"};
  if (path == "/json/") return {200, R"({"status":"success","query":"{peer}"})"};
  if (path == "/checkip" || path == "/dyndns/getip") return {200, "Current IP Address: {peer}", "text/plain"};
  return {404, "not found\n", "text/plain"};
}

}  // namespace

expected<std::unique_ptr<IpService>, std::string> IpService::start(const std::string& ip, uint16_t port,
                                                                   const Tls* tls) {
  std::unique_ptr<IpService> s(new IpService());
  s->ip_ = ip;
  if (tls) s->srv_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  else s->srv_ = std::make_unique<httplib::Server>();
  if (!s->srv_->is_valid()) return unexpected(std::string("server could not be set up"));
  IpService* self = s.get();
  s->srv_->Get(".*", [self](const httplib::Request& r, httplib::Response& w) {
    Answer a;
    {
      std::lock_guard g(self->lock_);
      // The log keeps the query, the lookup ignores it: "/line/?fields=query" is logged whole and
      // answered as "/line/".
      self->targets_.push_back(r.target);
      auto it = self->answers_.find(r.path);
      // Copied, so the delay and the sending below run without the lock.
      a = it != self->answers_.end() ? it->second : default_answer(r.path);
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    w.status = a.status;
    std::string body = replace_peer(a.body, r.remote_addr);
    if (a.padded_to <= body.size()) return w.set_content(body, a.type);
    // Called again for each piece; body and left are the lambda's own copies and carry the
    // progress. A 10-byte body padded to 70000 goes out as 10, 65536 and 4454 bytes.
    w.set_chunked_content_provider(a.type, [body, left = a.padded_to](size_t, httplib::DataSink& sink) mutable {
      static const std::string block(64 * 1024, 'x');
      std::string_view piece = body.empty() ? std::string_view(block) : std::string_view(body);
      piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
      if (!sink.write(piece.data(), piece.size())) return false;
      left -= piece.size();
      // Cleared only after the write, since piece may point into body; from then on the filler
      // block is used.
      body.clear();
      if (left == 0) sink.done();
      return true;
    });
  });
  if (port == 0) {
    int p = s->srv_->bind_to_any_port(ip);
    if (p <= 0) return unexpected("cannot bind " + ip);
    s->port_ = static_cast<uint16_t>(p);
  } else {
    if (!s->srv_->bind_to_port(ip, port)) return unexpected("cannot bind " + ip + ":" + std::to_string(port));
    s->port_ = port;
  }
  // Binding came first, so its errors reach the caller; this call blocks until stop().
  s->thread_ = std::thread([self] { self->srv_->listen_after_bind(); });
  while (!s->srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

IpService::~IpService() {
  // Lets listen_after_bind return, without which the join would never end.
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string IpService::host() const { return port_ == 80 ? ip_ : ip_ + ":" + std::to_string(port_); }

void IpService::answer(const std::string& path, Answer a) {
  std::lock_guard g(lock_);
  answers_[path] = std::move(a);
}

std::vector<std::string> IpService::targets() const {
  std::lock_guard g(lock_);
  return targets_;
}

}  // namespace qv::testpeers
