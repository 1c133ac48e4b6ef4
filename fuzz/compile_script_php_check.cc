// Checks the compile script writer against the real PHP interpreter over the
// fuzz corpus: for every entry, running the script (with stand-ins for
// bcompiler and for the file functions, which must not touch anything) must
// hand PHP exactly the bytes of every selected name, in both paths, and
// print the page without a word from PHP. A script PHP cannot parse fails
// there too.
//
//   compile_script_php_check <corpus folder>...
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/compile_script.h"
#include "core/file_error.h"
#include "fuzz/fuzz_input.h"

extern char** environ;

namespace {

using quillmark_fuzz::Printable;

// Records where the script has bcompiler read and where it gives a compiled
// file its name, and the page it prints, as hex so that any byte survives
// the trip. The file functions stand in for the real ones, which must not
// touch anything.
constexpr char kStandIns[] = R"(<?php
$qm_records = [];
function fopen($path, $mode) { return 'handle'; }
function fclose($fp) { return true; }
function fileperms($path) { return 0100644; }
function chmod($path, $mode) { return true; }
function unlink($path) { return true; }
function realpath($path) { return '/stand-in'; }
function tempnam($folder, $prefix) { return $folder . '/' . $prefix . 'temp'; }
function rename($from, $to) {
  global $qm_records;
  $qm_records[] = 'name ' . bin2hex($to);
  return true;
}
function bcompiler_write_header($fp) { return true; }
function bcompiler_write_file($fp, $path) {
  global $qm_records;
  $qm_records[] = 'file ' . bin2hex($path);
  return true;
}
function bcompiler_write_footer($fp) { return true; }
// Before the script's own: the page is whole once the script has ended.
function qm_report() {
  global $qm_records;
  $page = '';
  while (ob_get_level() > 0) $page = ob_get_clean() . $page;
  echo 'page ', bin2hex($page), "\n";
  foreach ($qm_records as $record) echo $record, "\n";
  echo "end\n";
}
register_shutdown_function('qm_report');
ob_start();
)";

struct RunResult {
  int status = -1;
  std::string output;
};

// Started with posix_spawn rather than fork: copying the address space of a
// sanitizer build for every PHP run would cost more than PHP itself.
RunResult Run(const std::vector<std::string>& argv, const std::string& folder) {
  RunResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::vector<std::string> CorpusFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string file = folder + "/" + entry->d_name;
      struct stat st;
      if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(file);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Entry {
  std::string file;
  std::string bytes;
  std::vector<std::string> parts;
  std::string script;  // where its compile script was written
};

// What PHP must have seen and printed for one entry; empty when it did.
std::string CheckRun(const Entry& entry, const std::string& run) {
  const std::string& site = entry.parts[0];
  const std::string& url_path = entry.parts[1];
  const std::vector<std::string> files(entry.parts.begin() + 2, entry.parts.end());
  std::ostringstream expected;
  for (const std::string& file : files) {
    expected << "file " << Hex("../" + site + "/" + file) << "\n"
             << "name " << Hex("../" + site + "Compiled/" + file) << "\n";
  }
  const std::string page_line = run.substr(0, run.find('\n') + 1);
  const std::string records = run.substr(page_line.size());
  if (page_line.rfind("page ", 0) != 0) return "php run: " + run;
  if (records != expected.str()) {
    return "PHP saw other names:\n" + records + "expected:\n" + expected.str();
  }
  // The page: the link, percent-encoded, and nothing before it but the
  // success line (a PHP warning or error would show up there).
  const std::string link =
      "<a href=http://localhost/" + quillmark::PercentEncodePath(url_path + "Compiled") + ">";
  const std::string page_hex = page_line.substr(5, page_line.size() - 6);
  const bool found = page_hex.rfind(Hex("Compilation done.<br>" + link), 0) == 0;
  if (!found) return "page without the expected link: " + page_hex;
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/qmphpcheck.XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const std::string work = pattern;
  std::ofstream(work + "/stand_ins.php") << kStandIns;

  std::vector<Entry> entries;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& file : CorpusFiles(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      Entry entry;
      entry.file = file;
      entry.bytes.assign(std::istreambuf_iterator<char>(in), {});
      entry.parts = quillmark_fuzz::SplitInput(reinterpret_cast<const uint8_t*>(entry.bytes.data()),
                                               entry.bytes.size());
      if (entry.parts.size() < 2) continue;  // the fuzz target skips these too
      entries.push_back(entry);
    }
  }

  int failed = 0;
  auto report = [&failed](const Entry& entry, const std::string& problem) {
    ++failed;
    std::fprintf(stderr, "%s (input \"%s\"): %s\n", entry.file.c_str(),
                 Printable(entry.bytes).c_str(), problem.c_str());
  };
  // One PHP for each script: each declares the script's own functions.
  const std::vector<std::string> php = {
      "php", "-n",
      "-d",  "disable_functions=fopen,fclose,fileperms,chmod,unlink,realpath,tempnam,rename",
      "-d",  "auto_prepend_file=stand_ins.php"};
  bool all_ran = true;
  for (Entry& entry : entries) {
    entry.script = std::to_string(&entry - entries.data()) + ".php";
    const std::vector<std::string> files(entry.parts.begin() + 2, entry.parts.end());
    try {
      quillmark::WriteCompileScript(work + "/" + entry.script, files, entry.parts[0],
                                    entry.parts[0] + "Compiled", entry.parts[1]);
    } catch (const quillmark::FileError& error) {
      report(entry, error.what());
      continue;
    }
    std::vector<std::string> argv = php;
    argv.push_back(entry.script);
    RunResult run = Run(argv, work);
    all_ran = all_ran && run.status == 0;
    const std::string end = "end\n";
    if (run.output.size() < end.size() ||
        run.output.compare(run.output.size() - end.size(), end.size(), end) != 0) {
      report(entry, "no result from php: " + run.output);
      continue;
    }
    const std::string problem = CheckRun(entry, run.output.substr(0, run.output.size() - 4));
    if (!problem.empty()) report(entry, problem);
  }
  for (const Entry& entry : entries) unlink((work + "/" + entry.script).c_str());
  unlink((work + "/stand_ins.php").c_str());
  rmdir(work.c_str());
  std::printf("%zu corpus entries checked with php, %d failed\n", entries.size(), failed);
  return !entries.empty() && failed == 0 && all_ran ? 0 : 1;
}
