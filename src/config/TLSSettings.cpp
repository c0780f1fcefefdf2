/*
 * Chooses the certificate and key files of the TLS port, makes the default pair where it is
 * needed, and holds the context that new connections take. prepare and reload both get their paths
 * from files, so the pair the first one makes is the pair the second one loads. The context and
 * the problem texts form one process-wide state behind a mutex, which is held only to copy or swap
 * them, not while files are loaded or the log is written.
 */
#include "config/TLSSettings.h"

#include <algorithm>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/TLSContext.h"

namespace {

struct InForce {
  Mutex mutex;
  std::shared_ptr<const TLSContext> context GUARDED_BY(mutex);
  String problem GUARDED_BY(mutex);
  // Apart from problem because a successful reload clears that one only: a port that could not be
  // bound stays reported.
  String portProblem GUARDED_BY(mutex);
};

InForce& inForce() {
  static InForce state;
  return state;
}

std::string below(const Config& cfg, const char* name) {
  std::string dir = withoutTrailingSlash(cfg.configDir().str());
  // A directory of "/" counts as empty here, which gives "/tls-key.pem" and not "//tls-key.pem".
  return (dir == "/" ? "" : dir) + "/" + name;
}

void setProblem(const String& text) {
  InForce& state = inForce();
  MutexLock lock(state.mutex);
  state.problem = text;
}

}  // namespace

TLSSettings::Files TLSSettings::files(const Config& cfg) {
  Files f;
  f.certificate = cfg.getActiveValue(key::tlsCertificate).str();
  f.key = cfg.getActiveValue(key::tlsKey).str();
  // One item set is enough to count as configured, and prepare then makes no files.
  if (f.certificate.empty() && f.key.empty()) {
    f.certificate = below(cfg, kDefaultCertificate);
    f.key = below(cfg, kDefaultKey);
    return f;
  }
  f.configured = true;
  if (f.key.empty()) f.key = f.certificate;  // one file with both
  return f;
}

std::vector<std::string> TLSSettings::hostNames() {
  std::vector<std::string> names;
  char host[256] = {};
  // The last byte of the zeroed buffer is held back, so the name stays terminated even when it is
  // cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
  if (!names.empty()) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname) names.emplace_back(found->ai_canonname);
      ::freeaddrinfo(found);
    }
  }
  for (const char* local : {"localhost", "127.0.0.1", "::1"}) names.emplace_back(local);
  // Drops repeats but keeps the order: the host name must stay first, as createSelfSigned takes
  // the first name for the common name.
  std::vector<std::string> unique;
  for (const std::string& n : names)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  return unique;
}

std::vector<String> TLSSettings::prepare(const Config& cfg) {
  std::vector<String> lines;
  // Only the low 16 bits count: 65536 gives 0 and means off, like 0 itself.
  if ((cfg.getActiveInt(key::tlsPortNo) & 0xffff) == 0) return lines;
  Files f = files(cfg);
  // Only the certificate is looked for. createSelfSigned writes it last, so a start broken off
  // after the key makes a new pair.
  if (f.configured || pathExists(f.certificate)) return lines;
  std::vector<std::string> names = hostNames();
  try {
    certificate::createSelfSigned({names, 3650, 0}, f.certificate, f.key, cfg.userId(), cfg.groupId());
  } catch (const Exception& e) {
    lines.push_back(String::tmp + "TLS: no self-signed certificate could be made: " + e.message);
    return lines;
  }
  lines.push_back(String::tmp + "TLS: made a self-signed certificate for " + names.front() + " in " + f.certificate +
                  " (key " + f.key + ")");
  return lines;
}

void TLSSettings::reload(const Config& cfg) {
  if ((cfg.getActiveInt(key::tlsPortNo) & 0xffff) == 0) return;
  Files f = files(cfg);
  std::shared_ptr<TLSContext> loaded;
  try {
    loaded = TLSContext::load(f.certificate, f.key);
  } catch (const Exception& e) {
    String text = String::tmp + "TLS port " + (cfg.getActiveInt(key::tlsPortNo) & 0xffff) + ": " + e.message;
    bool keeping = current() != nullptr;
    theLog.write(1,
                 String::tmp + text +
                     (keeping ? " (the certificate loaded before stays in use)" : " (the port refuses connections)"));
    setProblem(text);
    return;
  }
  const CertificateInfo& info = loaded->certificate();
  std::shared_ptr<const TLSContext> old;
  {
    InForce& state = inForce();
    MutexLock lock(state.mutex);
    // old keeps the former context for the comparison below; if this was the last reference, it is
    // freed after the mutex is released.
    old = std::exchange(state.context, loaded);
    state.problem = String();
  }
  if (!old || old->certificate().fingerprint != info.fingerprint)
    theLog.write(1, String::tmp + "TLS certificate " + f.certificate + " (" + info.subject + ", valid until " +
                        certificate::timeText(info.notAfter) + "), SHA-256 fingerprint " + info.fingerprint);
  struct stat st {};
  // 077 covers the group and other bits: mode 0640 leaves 040 and is logged, 0600 leaves 0. The
  // context is in force by now either way.
  if (::stat(f.key.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    theLog.write(1, String::tmp + "TLS: the key " + f.key + " can be read by others than its owner");
}

std::shared_ptr<const TLSContext> TLSSettings::current() {
  InForce& state = inForce();
  MutexLock lock(state.mutex);
  return state.context;
}

String TLSSettings::problem() {
  InForce& state = inForce();
  MutexLock lock(state.mutex);
  return state.portProblem.isEmpty() ? state.problem : state.portProblem;
}

void TLSSettings::setPortProblem(const String& text) {
  InForce& state = inForce();
  MutexLock lock(state.mutex);
  state.portProblem = text;
}

std::optional<CertificateInfo> TLSSettings::certificateInForce() {
  // The local pointer keeps the context alive while its certificate is copied, even if a reload
  // swaps it meanwhile.
  std::shared_ptr<const TLSContext> context = current();
  if (!context) return std::nullopt;
  return context->certificate();
}

void TLSSettings::reset() {
  InForce& state = inForce();
  MutexLock lock(state.mutex);
  state.context.reset();
  state.problem = String();
  state.portProblem = String();
}
