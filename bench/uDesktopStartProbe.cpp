// desktop-start-probe: starts tarvofx --demo again and again on the current display and
// measures, per start, the time from starting the process to the first drawn module page
// (the frame after the first input tile entered the page, by the page's own clock), and
// then the memory of the program and all its browser processes. Variants (environment
// settings) take turns, so a busy machine weighs on each alike; every variant after the
// first is also given as a ratio to the first.
//
//   desktop-start-probe --exe PATH [--runs N] [--settle MS] [--timeline] [--screenshots DIR]
//                       [--variant NAME[:ITEM[,ITEM...]]]...
//
// An ITEM is VAR=VALUE for the program's environment ("," inside a value written ",,"),
// @cwd=DIR for its working directory (and so its Web folder), or @exe=PATH for another
// build of it. Each variant keeps its own home folder over its starts (the browser's
// profile warm, as a person's is); its first, cold start is reported apart. --timeline
// prints the page's own fetches per start; --screenshots saves the screen of each
// variant's first warm start. Run it under xvfb-run (bench/measure-desktop-start does).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/desktop/uCdpClient.h"

extern char** environ;

namespace {

struct TOptions {
  std::string Exe;
  int Runs = 7;
  int SettleMs = 5000;
  bool Timeline = false;
  QString Screenshots;
};

struct TVariant {
  std::string Name;
  std::vector<std::string> Items;
  std::vector<double> StartMs, PageMs, RssMb, PssMb, OnceMb, PrivateMb;
  double ColdMs = -1;
  int Processes = 0;
};

// Wall-clock milliseconds: the page stamps its moments on the same clock.
double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process and its descendants.
void Tree(int pid, std::vector<int>& out) {
  out.push_back(pid);
  for (const QString& task : QDir("/proc/" + QString::number(pid) + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/children");
    int child;
    while (children >> child) Tree(child, out);
  }
}

// A "Name: value kB" field of a /proc file.
long FieldKb(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string key;
  while (in >> key) {
    if (key == name) {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// The physical pages behind a process's resident memory (page frame numbers from
// /proc/PID/pagemap). Only root reads the numbers, others get zeros: then false.
bool AddFrames(int pid, std::unordered_set<std::uint64_t>& frames) {
  const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return false;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  const unsigned long long page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  unsigned long long from = 0, to = 0;
  bool any = false, hidden = false;
  std::vector<std::uint64_t> entries;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
      from = a;
      to = b;
      continue;
    }
    // Only mappings with resident pages are read: the others may span gigabytes of reservations.
    if (line.rfind("Rss:", 0) != 0 || std::atol(line.c_str() + 4) == 0) continue;
    for (unsigned long long at = from; at < to;) {
      entries.resize(static_cast<std::size_t>(std::min<unsigned long long>((to - at) / page, 65536)));
      const ssize_t n = ::pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(at / page * 8));
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / 8; ++i) {
        if (!(entries[i] >> 63)) continue;  // not present
        const std::uint64_t frame = entries[i] & ((1ULL << 55) - 1);
        if (frame == 0) {
          hidden = true;
        } else {
          frames.insert(frame);
          any = true;
        }
      }
      at += static_cast<unsigned long long>(n) / 8 * page;
    }
  }
  ::close(pagemap);
  return any && !hidden;
}

struct TMemory {
  double RssMb = 0, PssMb = 0, PrivateMb = 0;
  double OnceMb = -1;  // -1: the page frames are not readable
  int Processes = 0;
};

TMemory Memory(int pid) {
  std::vector<int> pids;
  Tree(pid, pids);
  TMemory m;
  std::unordered_set<std::uint64_t> frames;
  bool framesKnown = true;
  for (int p : pids) {
    const std::string dir = "/proc/" + std::to_string(p);
    m.RssMb += FieldKb(dir + "/status", "VmRSS:") / 1024.0;
    m.PssMb += FieldKb(dir + "/smaps_rollup", "Pss:") / 1024.0;
    m.PrivateMb += FieldKb(dir + "/smaps_rollup", "Private_Dirty:") / 1024.0;
    framesKnown = AddFrames(p, frames) && framesKnown;
    ++m.Processes;
  }
  if (framesKnown) m.OnceMb = static_cast<double>(frames.size()) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  return m;
}

// Put into every new document of the window's page: stamps the first input tile and the
// frame after it (drawn).
const char* const DrawnProbe =
    "(() => { if (!location.pathname.endsWith('/index.html')) return;"
    " const now = () => performance.timeOrigin + performance.now();"
    " const seen = () => document.querySelector('article.tile[data-kind=\"input\"]');"
    " const o = new MutationObserver(() => { if (!seen()) return; o.disconnect(); window.__tarvoTileAt = now();"
    "   requestAnimationFrame(() => { window.__tarvoDrawnAt = now(); }); });"
    " o.observe(document, {childList: true, subtree: true}); })();";

// The page's own fetches, relative to the start of the process.
void PrintTimeline(TCdpClient& page, double startedAt) {
  const QJsonValue entries = page.Evaluate(
      "JSON.stringify([performance.timeOrigin, window.__tarvoTileAt || 0,"
      " performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
      "   .map(e => [e.name.replace(location.origin + '/', ''), e.startTime, e.responseEnd])])");
  const QJsonArray all = QJsonDocument::fromJson(entries.toString().toUtf8()).array();
  const double origin = all[0].toDouble();
  std::printf("      fetch (ms after the process started: asked .. answered)\n");
  for (const QJsonValue& e : all[2].toArray()) {
    const QJsonArray a = e.toArray();
    std::printf("      %6.0f .. %6.0f  %s\n", origin + a[1].toDouble() - startedAt, origin + a[2].toDouble() - startedAt,
                a[0].toString().toStdString().c_str());
  }
  if (all[1].toDouble() > 0) std::printf("      %6.0f first input tile in the page\n", all[1].toDouble() - startedAt);
}

struct TRun {
  bool Ok = false;
  double StartMs = 0;
  double PageMs = -1;  // from the module page's navigation to drawn
  TMemory Memory;
  std::string Error;
};

TRun RunOnce(const TOptions& options, const std::string& home, const std::vector<std::string>& items,
             const QString& screenshot) {
  TRun run;
  const int port = FreeDebuggingPort();
  QDir().mkpath(QString::fromStdString(home + "/config"));
  const std::string config = home + "/config/config.xml";
  std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root WebPort=\"0\" Language=\"e\"/>";
  std::vector<std::string> extra = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                    "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
                                    "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(port),
                                    "QT_QPA_PLATFORM=xcb"};
  std::string workDir, program = options.Exe;
  for (const std::string& item : items) {
    if (item.rfind("@cwd=", 0) == 0) workDir = item.substr(5);
    else if (item.rfind("@exe=", 0) == 0) program = item.substr(5);
    else extra.push_back(item);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program, "--demo", "--config", config};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string errFile = home + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const double startedAt = WallMs();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.Error = "cannot start " + program;
    return run;
  }

  // The window's one page is a single debugging target from the background page on.
  const QString socket = CdpPageSocket(port, "", 60000);
  TCdpClient page;
  if (socket.isEmpty() || !page.Open(socket)) {
    run.Error = "no page to debug";
  } else {
    page.Call("Page.enable");
    page.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", DrawnProbe}});
    // A module page that came before the probe was in place is seen by looking (later).
    QElapsedTimer waited;
    waited.start();
    double drawnAt = 0;
    while (drawnAt <= 0 && waited.elapsed() < 60000) {
      const double v = page.Evaluate(
                               "window.__tarvoDrawnAt || (location.pathname.endsWith('/index.html') &&"
                               " document.querySelector('article.tile[data-kind=\"input\"]') ? -1 : 0)")
                           .toDouble();
      if (v > 0) drawnAt = v;
      else if (v < 0) drawnAt = WallMs();
      else QThread::msleep(20);
    }
    if (drawnAt <= 0) {
      run.Error = "the module page was never drawn";
    } else {
      run.Ok = true;
      run.StartMs = drawnAt - startedAt;
      const double origin = page.Evaluate("performance.timeOrigin").toDouble();
      if (origin > 0 && drawnAt > origin) run.PageMs = drawnAt - origin;
      if (options.Timeline) PrintTimeline(page, startedAt);
      QThread::msleep(static_cast<unsigned long>(options.SettleMs));
      run.Memory = Memory(pid);
      if (!screenshot.isEmpty() && QGuiApplication::primaryScreen() != nullptr)
        QGuiApplication::primaryScreen()->grabWindow(0).save(screenshot);
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  QElapsedTimer ending;
  ending.start();
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (ending.elapsed() > 10000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    QThread::msleep(5);
  }
  if (!run.Ok) {
    std::ifstream err(errFile);
    run.Error += ": " + std::string((std::istreambuf_iterator<char>(err)), {}).substr(0, 2000);
  }
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min-max]", or n/a.
std::string Cell(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "n/a";
  char text[96];
  std::snprintf(text, sizeof text, format, Median(v));
  std::string out = text;
  std::snprintf(text, sizeof text, " [%.0f-%.0f]", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  out += text;
  return out;
}

double Ratio(const std::vector<double>& a, const std::vector<double>& b) {
  return a.empty() || b.empty() ? 0.0 : Median(a) / Median(b);
}

// NAME[:ITEM,ITEM...], a comma inside an item doubled.
TVariant ParseVariant(const std::string& text) {
  TVariant v;
  const std::size_t colon = text.find(':');
  v.Name = text.substr(0, colon);
  if (colon == std::string::npos) return v;
  const std::string rest = text.substr(colon + 1);
  std::string item;
  for (std::size_t k = 0; k <= rest.size(); ++k) {
    if (k < rest.size() && rest[k] == ',' && k + 1 < rest.size() && rest[k + 1] == ',') {
      item += ',';
      ++k;
    } else if (k == rest.size() || rest[k] == ',') {
      if (!item.empty()) v.Items.push_back(item);
      item.clear();
    } else {
      item += rest[k];
    }
  }
  return v;
}

void PrintSummary(const std::vector<TVariant>& variants, const TOptions& options) {
  std::printf(
      "\nStart to the first drawn module page, and the memory of all the program's processes %.0f s\n"
      "later; median of %d warm starts [min-max]. Page: from the module page's navigation to drawn.\n"
      "RSS: resident pages summed over the processes (a page several processes share counts in\n"
      "each). PSS: a shared page split among all processes that map it, other programs' too (so it\n"
      "falls while other browsers run). Once: every physical page of the processes counted once\n"
      "(needs root). Private: pages these processes alone wrote (heaps, stacks, relocations), the\n"
      "steadiest figure on a busy machine.\n",
      options.SettleMs / 1000.0, options.Runs);
  std::printf("%-14s %-18s %7s  %-15s %-18s %-18s %-18s %-18s %s\n", "variant", "start ms", "cold ms", "page ms",
              "RSS MB", "PSS MB", "once MB", "private MB", "processes");
  for (const TVariant& v : variants)
    std::printf("%-14s %-18s %7.0f  %-15s %-18s %-18s %-18s %-18s %d\n", v.Name.c_str(), Cell(v.StartMs, "%.0f").c_str(),
                v.ColdMs, Cell(v.PageMs, "%.0f").c_str(), Cell(v.RssMb, "%.1f").c_str(), Cell(v.PssMb, "%.1f").c_str(), Cell(v.OnceMb, "%.1f").c_str(),
                Cell(v.PrivateMb, "%.1f").c_str(), v.Processes);
  const TVariant& base = variants.front();
  for (const TVariant& v : variants)
    if (&v != &base)
      std::printf("%s / %s: start %.2f, page %.2f, RSS %.2f, PSS %.2f, once %.2f, private %.2f\n", v.Name.c_str(),
                  base.Name.c_str(), Ratio(v.StartMs, base.StartMs), Ratio(v.PageMs, base.PageMs), Ratio(v.RssMb, base.RssMb),
                  Ratio(v.PssMb, base.PssMb), Ratio(v.OnceMb, base.OnceMb), Ratio(v.PrivateMb, base.PrivateMb));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TOptions options;
  std::vector<TVariant> variants;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--exe") {
      options.Exe = value();
    } else if (a == "--runs") {
      options.Runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--settle") {
      options.SettleMs = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--timeline") {
      options.Timeline = true;
    } else if (a == "--screenshots") {
      options.Screenshots = QString::fromStdString(value());
    } else if (a == "--variant") {
      variants.push_back(ParseVariant(value()));
    } else {
      std::fprintf(stderr,
                   "usage: desktop-start-probe --exe PATH [--runs N] [--settle MS] [--timeline] [--screenshots DIR]\n"
                   "                           [--variant NAME[:VAR=VALUE|@cwd=DIR|@exe=PATH,...]]...\n");
      return 2;
    }
  }
  if (options.Exe.empty()) {
    std::fprintf(stderr, "desktop-start-probe: --exe PATH is needed\n");
    return 2;
  }
  if (variants.empty()) variants.push_back(ParseVariant("default"));
  if (!options.Screenshots.isEmpty()) QDir().mkpath(options.Screenshots);

  QTemporaryDir homes;
  // Round 0 is each variant's cold start; the order turns every round so none always goes first.
  for (int round = 0; round <= options.Runs; ++round) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const std::size_t index = (k + static_cast<std::size_t>(round)) % variants.size();
      TVariant& v = variants[index];
      const QString shot = options.Screenshots.isEmpty() || round != 1
                               ? QString()
                               : options.Screenshots + "/" + QString::fromStdString(v.Name) + ".png";
      const TRun r = RunOnce(options, homes.filePath(QString("home%1").arg(index)).toStdString(), v.Items, shot);
      if (!r.Ok) {
        std::fprintf(stderr, "desktop-start-probe: %s: %s\n", v.Name.c_str(), r.Error.c_str());
        return 1;
      }
      std::printf("  %-14s %s %6.0f ms (page %4.0f)  RSS %5.1f MB  PSS %5.1f MB  once %5.1f MB  private %5.1f MB  %d processes\n",
                  v.Name.c_str(), round == 0 ? "cold" : "warm", r.StartMs, r.PageMs, r.Memory.RssMb, r.Memory.PssMb,
                  r.Memory.OnceMb, r.Memory.PrivateMb, r.Memory.Processes);
      std::fflush(stdout);
      if (round == 0) {
        v.ColdMs = r.StartMs;
        continue;
      }
      v.StartMs.push_back(r.StartMs);
      if (r.PageMs >= 0) v.PageMs.push_back(r.PageMs);
      v.RssMb.push_back(r.Memory.RssMb);
      v.PssMb.push_back(r.Memory.PssMb);
      if (r.Memory.OnceMb >= 0) v.OnceMb.push_back(r.Memory.OnceMb);
      v.PrivateMb.push_back(r.Memory.PrivateMb);
      v.Processes = r.Memory.Processes;
    }
  }
  PrintSummary(variants, options);
  return 0;
}
