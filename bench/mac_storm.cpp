// A storm on one MAC counter file: parallel allocating processes, half of
// them through a symbolic link to the file (one through a linked folder),
// half through its direct path, killed with SIGKILL at random moments and
// started again. Counts every address handed out and the duplicates among
// them, which must be 0. Prints "name: value unit" lines, the headline
// (duplicates) last; exit status 1 when there was a duplicate.
//
//   bench_mac_storm [--seconds S] [--workers N] [--kill-every-ms M] [--dir PATH]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini/file_replace.h"
#include "provisioning/mac_allocator.h"
#include "provisioning/mac_counter.h"

namespace {

using brenlow::AllocateMac;
using brenlow::MacAllocation;
using brenlow::MacCounterFiles;

// One slot of the pool: a child process and the read end of its pipe. A restart replaces the whole
// slot, so pid and fd change together.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  // Bytes after the last newline read so far. A read can end in the middle of a line, and the rest
  // arrives with a later one.
  std::string pending;
  // Index into the list of counter paths. It is passed on at a restart, so a kill doesn't shift
  // the split between direct and linked paths.
  size_t path = 0;
};

// Runs in the child until SIGKILL or a failed write. A kill between the allocation and the write
// uses up an address that the parent never sees.
[[noreturn]] void RunWorker(const MacCounterFiles& files, int out) {
  for (;;) {
    MacAllocation result = AllocateMac(files, 60000, true);
    // The leading '!' lets the parent tell a refusal from an address.
    std::string line = result.macText ? *result.macText : "!" + result.reason;
    line.push_back('\n');
    // One write below PIPE_BUF: lines never interleave.
    if (::write(out, line.data(), line.size()) < 0) ::_exit(0);
  }
}

// The parent must close its copy of the write end before the next fork. Otherwise the parent or a
// later child would hold it open, and draining a dead worker would wait forever for end of file.
Worker Start(const std::vector<MacCounterFiles>& paths, size_t path) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunWorker(paths[path], fds[1]);
  }
  ::close(fds[1]);
  return {pid, fds[0], {}, path};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int workers = 12;
  int killEveryMs = 100;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (option == "--workers")
      workers = std::atoi(argv[i + 1]);
    else if (option == "--kill-every-ms")
      killEveryMs = std::atoi(argv[i + 1]);
    else if (option == "--dir")
      dir = argv[i + 1];
    else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--workers N] [--kill-every-ms M] [--dir PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mac-storm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    dir = pattern;
  }
  std::filesystem::create_directories(dir / "real");
  std::filesystem::path counter = dir / "real" / "mac_set.ini";
  {
    std::FILE* f = std::fopen(counter.c_str(), "w");
    if (f) std::fclose(f);
  }
  // Both links must be new: these calls throw if the name exists, as in a folder kept from an
  // earlier run.
  std::filesystem::create_symlink(counter, dir / "link.ini");
  std::filesystem::create_directory_symlink(dir / "real", dir / "folder_link");
  // Three names for one counter file, with a common backup. The positions are the values of
  // Worker::path and the keys of perPath.
  std::vector<MacCounterFiles> paths = {
      {counter, dir / "backup" / "mac_set_bk.ini"},
      {dir / "link.ini", dir / "backup" / "mac_set_bk.ini"},
      {dir / "folder_link" / "mac_set.ini", dir / "backup" / "mac_set_bk.ini"},
  };

  std::vector<Worker> pool;
  for (int i = 0; i < workers; ++i) {
    // Half direct, half through the links.
    pool.push_back(Start(paths, i % 2 == 0 ? 0 : (i % 4 == 1 ? 1 : 2)));
  }

  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> seen;
  std::map<size_t, long> perPath;
  long refused = 0, kills = 0;
  // Does one read and counts the complete lines; false means end of file or an error. The read
  // blocks on an empty pipe, so call it only after poll reports the descriptor or once the worker
  // is dead.
  auto take = [&](Worker& w, bool final) {
    char buffer[65536];
    ssize_t n = ::read(w.fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    w.pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = w.pending.find('\n')) != std::string::npos) {
      std::string line = w.pending.substr(0, end);
      w.pending.erase(0, end + 1);
      if (line[0] == '!') {
        ++refused;
        if (refused <= 3) std::fprintf(stderr, "refused: %s\n", line.c_str() + 1);
      } else {
        ++seen[line];
        ++perPath[w.path];
      }
    }
    (void) final;
    return true;
  };
  // Call after the worker is reaped. Its write end is then closed, so the reads return what it
  // wrote before dying and then end. Skipping this would lose addresses already handed out and
  // could hide a duplicate.
  auto drain = [&](Worker& w) {
    while (take(w, true)) {
    }
    ::close(w.fd);
  };

  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  auto nextKill = start + std::chrono::milliseconds(killEveryMs);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    // Rebuilt on each pass because a restart changes the descriptor; fds[i] must match pool[i].
    for (const Worker& w : pool) fds.push_back({w.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 10);
    for (size_t i = 0; i < pool.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP)) take(pool[i], false);
    }
    // An interval of 0 turns the kills off.
    if (killEveryMs > 0 && std::chrono::steady_clock::now() >= nextKill) {
      // Advances from the planned time, not from now, so late passes catch up one kill at a time.
      // At 100 ms, a first pass at 250 ms kills once and sets 200 ms, and the next pass kills
      // again.
      nextKill += std::chrono::milliseconds(killEveryMs);
      Worker& victim = pool[pick(random)];
      ::kill(victim.pid, SIGKILL);
      ::waitpid(victim.pid, nullptr, 0);
      drain(victim);
      victim = Start(paths, victim.path);
      ++kills;
    }
  }
  for (Worker& w : pool) {
    ::kill(w.pid, SIGKILL);
    ::waitpid(w.pid, nullptr, 0);
    drain(w);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // One more allocation clears what the killed writers left.
  int tempsBefore = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "real")) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++tempsBefore;
  }
  // Not added to `seen`, so it is missing from the allocation and duplicate counts.
  MacAllocation last = AllocateMac(paths[0], 60000, true);
  int tempsAfter = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "real")) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++tempsAfter;
  }

  long allocations = 0, duplicates = 0;
  for (const auto& [mac, count] : seen) {
    allocations += count;
    // An address seen 3 times adds 3 to the allocations and 2 to the duplicates.
    duplicates += count - 1;
  }
  std::string text;
  {
    brenlow::FileText file = brenlow::ReadFileText(counter, 1 << 20);
    text = file.text;
  }
  brenlow::CounterRead stored = brenlow::ReadCounter(text, "ipc");
  std::printf("workers: %d processes\n", workers);
  std::printf("seconds: %.1f s\n", elapsed);
  std::printf("allocations direct: %ld addresses\n", perPath[0]);
  std::printf("allocations via file link: %ld addresses\n", perPath[1]);
  std::printf("allocations via folder link: %ld addresses\n", perPath[2]);
  std::printf("kills: %ld SIGKILL\n", kills);
  std::printf("refused: %ld allocations\n", refused);
  // For example, a stored value of 1001 with 990 distinct addresses prints 10.
  std::printf("counter steps without a shown address: %ld values\n",
              static_cast<long>(stored.value) - 1 - static_cast<long>(seen.size()));
  std::printf("temporary files left by kills: %d before, %d after the next allocation\n",
              tempsBefore, tempsAfter);
  std::printf("last allocation: %s\n", last.macText ? last.macText->c_str() : last.reason.c_str());
  std::printf("allocations: %ld addresses\n", allocations);
  std::printf("duplicates: %ld addresses\n", duplicates);
  if (ownDir) std::filesystem::remove_all(dir);
  // Refusals don't affect the status; 2 is kept for bad options and failed setup.
  return duplicates == 0 ? 0 : 1;
}
