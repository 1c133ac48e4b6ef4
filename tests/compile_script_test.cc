#include "core/compile_script.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/built_in_values.h"
#include "core/file_error.h"
#include "tests/support/expected_compile_script.h"
#include "tests/support/php5_bcompiler.h"
#include "tests/support/temp_folder.h"

namespace quillmark {
namespace {

using testing_support::ListTree;
using testing_support::MakeFolders;
using testing_support::ReadFile;
using testing_support::TempFolder;
using testing_support::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CompileScriptTest, OrdinaryNamesGiveTheExactScript) {
  const std::string expected =
      "<?php\n"
      "$f = array();\n"
      "$f[]=\"index.php\";\n"
      "$f[]=\"lib/db.php\";\n" +
      std::string(testing_support::kExpectedBcompilerCheck) +
      "$source = \"../mysite/$value\";\n"
      "$target = \"../mysiteCompiled/$value\";\n" +
      testing_support::kExpectedCompileLoop +
      "print \"<a href=http://localhost/mysiteCompiled>Visit your compiled site (review "
      "it)</a><br>\";\n"
      "print \"<b>Do not forget to delete CompileScript.php</b><br>\";\n"
      "print \"<a href=http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1>Made By "
      "orvelle.example</a>\";\n"
      "?>\n";
  EXPECT_EQ(CompileScriptText({"index.php", "lib/db.php"}, "mysite", "mysiteCompiled", "mysite"),
            expected);

  // The same bytes reach the disk, and an existing file is replaced whole.
  TempFolder folder;
  const std::string path = folder / kCompileScriptName;
  WriteFile(path, std::string(4000, 'x'));
  WriteCompileScript(path, {"index.php", "lib/db.php"}, "mysite", "mysiteCompiled", "mysite");
  EXPECT_EQ(ReadFile(path), expected);
  // A list whose lines are written in several pieces reaches the disk whole.
  std::vector<std::string> many;
  for (int i = 0; i < 8000; ++i) many.push_back("lib/part" + std::to_string(i) + "/\"$x\".php");
  WriteCompileScript(path, many, "mysite", "mysiteCompiled", "mysite");
  EXPECT_EQ(ReadFile(path), CompileScriptText(many, "mysite", "mysiteCompiled", "mysite"));
  EXPECT_GT(ReadFile(path).size(), 200000u);
}

TEST(CompileScriptTest, NoSelectedFilesAndNestedSite) {
  const std::string empty = CompileScriptText({}, "s", "sCompiled", "s");
  std::vector<std::string> lines = Lines(empty);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<?php");
  EXPECT_EQ(lines[1], "$f = array();");
  EXPECT_EQ(lines[2].rfind("function quillmark_number(", 0), 0u);
  for (const std::string& line : lines) EXPECT_NE(line.rfind("$f[]=", 0), 0u) << line;

  const std::string nested = CompileScriptText({"x.php"}, "b", "bCompiled", "a/b");
  EXPECT_NE(nested.find("<a href=http://localhost/a/bCompiled>"), std::string::npos) << nested;
}

TEST(CompileScriptTest, EscapingHelpers) {
  struct Case {
    std::string in;
    std::string php;
    std::string url;
  };
  const Case cases[] = {
      {"a-Z_0.9~/x", "a-Z_0.9~/x", "a-Z_0.9~/x"},
      {"my site", "my site", "my%20site"},
      {"\"$\\", "\\\"\\$\\\\", "%22%24%5C"},
      {"{$x}", "{\\$x}", "%7B%24x%7D"},
      // Only escapes that every PHP 5 release reads alike: "\e" came with
      // 5.4.4 and "\v", "\f" with 5.2.5.
      {"\n\t\r\v\f\x1b", "\\n\\t\\r\\x0B\\x0C\\x1B", "%0A%09%0D%0B%0C%1B"},
      {std::string("\x00\x01"
                   "a\x7f",
                   4),
       "\\x00\\x01a\\x7F", "%00%01a%7F"},
      {"\xff\xc3\xa9<b>", "\xff\xc3\xa9<b>", "%FF%C3%A9%3Cb%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PhpDoubleQuotedContent(c.in), c.php);
    EXPECT_EQ(PercentEncodePath(c.in), c.url);
  }
}

// Runs `argv` in `folder` and returns its exit status and everything it wrote
// on stdout and stderr.
struct RunResult {
  int status = -1;
  std::string output;
};

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe failed";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool PhpInstalled() { return RunProgram({"php", "-n", "-r", "echo 'ok';"}, ".").output == "ok"; }

// Stands in for the bcompiler extension so that the script runs on a plain
// PHP. The command line's first argument is taken as the query string, as
// a web server would give it.
constexpr char kBcompilerStub[] =
    "<?php\n"
    "if (isset($argv[1])) parse_str($argv[1], $_GET);\n"
    "function bcompiler_write_header($fp) { return true; }\n"
    "function bcompiler_write_file($fp, $path) {\n"
    "  return fwrite($fp, 'compiled:' . file_get_contents($path)) !== false;\n"
    "}\n"
    "function bcompiler_write_footer($fp) { return true; }\n";

constexpr char kQueryFromArgument[] = "<?php\nif (isset($argv[1])) parse_str($argv[1], $_GET);\n";

// What every page ends with, for a site "site" or `link_path`.
std::string PageTail(const std::string& link_path = "site") {
  return "<a href=http://localhost/" + link_path +
         "Compiled>Visit your compiled site (review it)</a><br>"
         "<b>Do not forget to delete CompileScript.php</b><br>"
         "<a href=http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1>"
         "Made By orvelle.example</a>";
}

// A site whose folder and file names hold every byte that PHP's string
// syntax or HTML could take for something else, with its output folder.
struct AwkwardSite {
  AwkwardSite() {
    site = htdocs / site_name;
    output = htdocs / output_name;
    MakeFolders(output + "/sub dir");
    for (const std::string& name : selected) {
      WriteFile(site + "/" + name, SourceOf(name));
    }
    WriteFile(site + "/not selected.php", "<?php ?>");
    site_tree = ListTree(site);
    WriteCompileScript(output + "/" + kCompileScriptName, selected, site_name, output_name,
                       site_name);
  }
  // A comment that byte code leaves out, and a string that it keeps.
  static std::string SourceOf(const std::string& name) {
    return "<?php /* the source text */ echo \"source of " + PhpDoubleQuotedContent(name) +
           "\"; ?>";
  }
  std::vector<std::string> OutputTree(bool compiled) const {
    std::vector<std::string> tree = {kCompileScriptName, "sub dir/"};
    if (compiled) tree.insert(tree.end(), selected.begin(), selected.end());
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  const std::vector<std::string> selected = {
      "plain.php",
      "with blank.php",
      "quote\"d.php",
      "dollar$HOME.php",
      "back\\slash.php",
      "{$x}.php",
      "line\nfeed.php",
      "tab\there.php",
      "not utf8 \xff.php",
      "<b>bold&amp;.php",
      "ends in backslash\\",
      "close?>tag.php",
      "esc\x1b\x01"
      "a.php",
      "vertical\vform\ffeed.php",
      "sub dir/$f[0].php",
  };
  // The site's own folder name is awkward too: it appears in both paths and
  // in the link.
  const std::string site_name = "my \"$site\" \\<x>";
  const std::string output_name = site_name + "Compiled";
  const std::string link_path = "my%20%22%24site%22%20%5C%3Cx%3E";
  TempFolder htdocs;
  std::string site;
  std::string output;
  std::vector<std::string> site_tree;
};

TEST(CompileScriptTest, RealPhpCompilesExactlyTheSelectedAwkwardNames) {
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
  AwkwardSite awkward;
  WriteFile(awkward.htdocs / "stub.php", kBcompilerStub);

  RunResult lint = RunProgram({"php", "-n", "-l", kCompileScriptName}, awkward.output);
  EXPECT_EQ(lint.status, 0) << lint.output;

  RunResult run = RunProgram(
      {"php", "-n", "-d", "auto_prepend_file=" + (awkward.htdocs / "stub.php"), kCompileScriptName},
      awkward.output);
  EXPECT_EQ(run.status, 0) << run.output;
  // Nothing but the script's own page: a PHP warning would show up here.
  EXPECT_EQ(run.output, "Compilation done.<br>" + PageTail(awkward.link_path));

  EXPECT_EQ(ListTree(awkward.output), awkward.OutputTree(true));
  EXPECT_EQ(ListTree(awkward.site), awkward.site_tree);
  for (const std::string& name : awkward.selected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(awkward.output + "/" + name), "compiled:" + AwkwardSite::SourceOf(name));
  }
}

// PHP 5 itself, with the real bcompiler and without it, reads every name as
// PHP 8 does: each file is compiled from its own source to its own name.
TEST(CompileScriptTest, Php5WithAndWithoutBcompilerOverTheAwkwardNames) {
  const std::string missing = testing_support::Php5Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (bool with_bcompiler : {true, false}) {
    SCOPED_TRACE(with_bcompiler ? "with bcompiler" : "without bcompiler");
    AwkwardSite awkward;
    std::vector<std::string> php = testing_support::Php5Command(with_bcompiler);
    RunResult lint = RunProgram(
        [&] {
          std::vector<std::string> argv = php;
          argv.insert(argv.end(), {"-l", kCompileScriptName});
          return argv;
        }(),
        awkward.output);
    EXPECT_EQ(lint.status, 0) << lint.output;
    std::vector<std::string> argv = php;
    argv.push_back(kCompileScriptName);
    RunResult run = RunProgram(argv, awkward.output);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, (with_bcompiler ? std::string("Compilation done.<br>")
                                          : "bcompiler is not loaded in this PHP (version "
                                            "5.4.45-dev): nothing was compiled.<br>") +
                              PageTail(awkward.link_path));
    EXPECT_EQ(ListTree(awkward.output), awkward.OutputTree(with_bcompiler));
    EXPECT_EQ(ListTree(awkward.site), awkward.site_tree);
    if (!with_bcompiler) continue;
    std::string runner = "<?php\n";
    for (const std::string& name : awkward.selected) {
      SCOPED_TRACE(name);
      const std::string compiled = ReadFile(awkward.output + "/" + name);
      EXPECT_TRUE(testing_support::IsBcompilerByteCode(compiled));
      EXPECT_EQ(compiled.find("the source text"), std::string::npos);
      runner += "include \"" + PhpDoubleQuotedContent(name) + "\"; echo \"\\n\";\n";
    }
    // Run from the byte code alone, each says its own source's words.
    WriteFile(awkward.output + "/run.php", runner);
    argv = php;
    argv.push_back("run.php");
    run = RunProgram(argv, awkward.output);
    std::string expected;
    for (const std::string& name : awkward.selected) expected += "source of " + name + "\n";
    EXPECT_EQ(run.output, expected);
  }
}

// A file PHP cannot parse ends the script in bcompiler_write_file; the page
// hands on to the next file with the failure carried along, and the last
// page names it among the rest. Followed here as a browser follows the
// refresh, with PHP 5 and the real bcompiler.
TEST(CompileScriptTest, Php5GoesOnAfterAFileItCannotParse) {
  const std::string missing = testing_support::Php5Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempFolder htdocs;
  const std::string site = htdocs / "site";
  const std::string output = htdocs / "siteCompiled";
  const std::vector<std::string> selected = {"index.php", "index.php~",     "lib/a.php",
                                             "lib/b.php", "unreadable.php", "lib/c.php"};
  WriteFile(site + "/index.php", "<?php echo 'index';");
  WriteFile(site + "/index.php~", "<?php echo 'index'");
  WriteFile(site + "/lib/a.php", "<?php function a( {");
  WriteFile(site + "/lib/b.php", "<?php class B { public $x = 1; public $y = 2; }");
  WriteFile(site + "/lib/c.php", "<?php }");
  MakeFolders(output + "/lib");
  WriteCompileScript(output + "/" + kCompileScriptName, selected, "site", "siteCompiled", "site");
  WriteFile(htdocs / "query.php", kQueryFromArgument);
  std::vector<std::string> argv = testing_support::Php5Command(true);
  argv.insert(argv.end(),
              {"-d", "auto_prepend_file=" + (htdocs / "query.php"), kCompileScriptName, ""});
  const std::string head = "<meta http-equiv=\"refresh\" content=\"0; url=CompileScript.php?";
  std::vector<std::string> queries;
  RunResult run;
  for (int page = 0; page < 10; ++page) {
    run = RunProgram(argv, output);
    if (run.output.rfind(head, 0) != 0) break;
    const std::string query =
        run.output.substr(head.size(), run.output.find('"', head.size()) - head.size());
    queries.push_back(query);
    // Nothing of the file that stopped the script is left.
    for (const std::string& entry : ListTree(output)) {
      EXPECT_TRUE(entry == kCompileScriptName || entry == "index.php" || entry == "lib/" ||
                  entry == "lib/b.php")
          << query << ": " << entry;
    }
    argv.back() = query;
    size_t amp;
    while ((amp = argv.back().find("&amp;")) != std::string::npos) argv.back().replace(amp, 5, "&");
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"next=2&amp;failed=1.9", "next=3&amp;failed=1-2.9",
                                               "next=6&amp;failed=1-2.9_4.1_5.9"}));
  EXPECT_EQ(run.output,
            "Not compiled: index.php~: PHP could not parse it.<br>"
            "Not compiled: lib/a.php: PHP could not parse it.<br>"
            "Not compiled: unreadable.php: the web server cannot read the source file.<br>"
            "Not compiled: lib/c.php: PHP could not parse it.<br>"
            "Compilation failed for 4 of 6 files.<br>" +
                PageTail());
  EXPECT_EQ(ListTree(output),
            (std::vector<std::string>{kCompileScriptName, "index.php", "lib/", "lib/b.php"}));
  EXPECT_TRUE(testing_support::IsBcompilerByteCode(ReadFile(output + "/lib/b.php")));
}

// The query string is outside input: only what the script itself writes is
// taken, anything else compiles nothing, and a file behind the page that has
// no compiled file is named, whatever the address says.
TEST(CompileScriptTest, AContinuationTakesOnlyNumbersTheScriptCouldHaveWritten) {
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
  TempFolder htdocs;
  const std::string site = htdocs / "site";
  const std::string output = htdocs / "siteCompiled";
  for (const char* name : {"a.php", "b.php", "c.php"}) WriteFile(site + "/" + name, "<?php");
  MakeFolders(output);
  WriteCompileScript(output + "/" + kCompileScriptName, {"a.php", "b.php", "c.php"}, "site",
                     "siteCompiled", "site");
  WriteFile(htdocs / "stub.php", kBcompilerStub);
  const std::string refused =
      "This address is not one the compile script made: nothing was compiled.<br>" + PageTail();
  const std::string not_found = ": no compiled file was found for it.<br>";
  const struct {
    std::string query;
    std::string page;
    std::vector<std::string> compiled_before = {};
  } cases[] = {
      {"next=2&failed=0.9",
       "Not compiled: a.php: PHP could not parse it.<br>Compilation failed for 1 of 3 files.<br>" +
           PageTail(),
       {"b.php"}},
      {"next=3&failed=0.1_2.10",
       "Not compiled: a.php: the web server cannot read the source file.<br>"
       "Not compiled: c.php: PHP stopped while compiling it (a time or memory limit may be the "
       "cause).<br>"
       "Compilation failed for 2 of 3 files.<br>" +
           PageTail(),
       {"b.php"}},
      {"next=3&failed=0-1.1",
       "Not compiled: a.php: the web server cannot read the source file.<br>"
       "Not compiled: b.php: the web server cannot read the source file.<br>"
       "Compilation failed for 2 of 3 files.<br>" +
           PageTail(),
       {"c.php"}},
      {"next=1&failed=", "Compilation done.<br>" + PageTail(), {"a.php"}},
      {"next=3&failed=", "Compilation done.<br>" + PageTail(), {"a.php", "b.php", "c.php"}},
      // An older page's address, or a made one, that skips files.
      {"next=2&failed=",
       "Not compiled: b.php" + not_found + "Compilation failed for 1 of 3 files.<br>" + PageTail(),
       {"a.php"}},
      {"next=3&failed=", "Not compiled: a.php" + not_found + "Not compiled: b.php" + not_found +
                             "Not compiled: c.php" + not_found +
                             "Compilation failed for 3 of 3 files.<br>" + PageTail()},
      {"next=4&failed=", refused},
      {"next=3&failed=1-0.1", refused},
      {"next=3&failed=1-1.1", refused},
      {"next=3&failed=0-3.1", refused},
      {"next=3&failed=0-1-2.1", refused},
      {"next=3&failed=0-.1", refused},
      {"next=3&failed=-1.1", refused},
      {"next=3&failed=0-1.1_1.9", refused},
      {"next=-1&failed=", refused},
      {"next=01&failed=", refused},
      {"next=+1&failed=", refused},
      {"next= 1&failed=", refused},
      {"next=1x&failed=", refused},
      {"next=99999999999999999999&failed=", refused},
      {"next[]=1&failed=", refused},
      {"next=1", refused},
      {"failed=0.9", refused},
      {"next=1&failed[]=0.9", refused},
      {"next=1&failed=1.9", refused},
      {"next=3&failed=1.9_0.9", refused},
      {"next=3&failed=1.9_1.9", refused},
      {"next=2&failed=0.12", refused},
      {"next=2&failed=0.0", refused},
      {"next=2&failed=0.9.1", refused},
      {"next=2&failed=0.9_", refused},
      {"next=2&failed=0", refused},
      {"next=2&failed=0.9<script>", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    testing_support::RemoveTree(output);
    MakeFolders(output);
    WriteCompileScript(output + "/" + kCompileScriptName, {"a.php", "b.php", "c.php"}, "site",
                       "siteCompiled", "site");
    for (const std::string& name : c.compiled_before) WriteFile(output + "/" + name, "compiled");
    RunResult run = RunProgram({"php", "-n", "-d", "auto_prepend_file=" + (htdocs / "stub.php"),
                                kCompileScriptName, c.query},
                               output);
    EXPECT_EQ(run.output, c.page);
    if (c.page == refused) {
      EXPECT_EQ(ListTree(output), std::vector<std::string>{kCompileScriptName});
    }
  }
}

// Only a parse error is called one: a valid file that reaches PHP's memory
// limit while bcompiler compiles it is named with the limit as a likely
// cause, and PHP's time limit does not stop the compile at all (PHP 5 stops
// at any line when time runs out, even between two files).
TEST(CompileScriptTest, Php5LimitsAreNotTakenForParseErrors) {
  const std::string missing = testing_support::Php5Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempFolder htdocs;
  const std::string site = htdocs / "site";
  const std::string output = htdocs / "siteCompiled";
  std::string big = "<?php $a = array(0";
  for (int i = 1; i < 200000; ++i) big += "," + std::to_string(i);
  WriteFile(site + "/big.php", big + ");");
  for (const char* name : {"a.php", "b.php", "c.php"}) WriteFile(site + "/" + name, "<?php");
  MakeFolders(output);
  // Spends CPU time, which is what PHP's time limit counts on Linux, in
  // plain PHP: a loop of system calls alone can outrun the timer's signal.
  WriteFile(htdocs / "slow.php",
            "<?php\n"
            "function quillmark_cpu() { $r = getrusage();\n"
            "  return $r['ru_utime.tv_sec'] + $r['ru_utime.tv_usec'] / 1e6 +\n"
            "         $r['ru_stime.tv_sec'] + $r['ru_stime.tv_usec'] / 1e6; }\n"
            "function bcompiler_write_header($fp) { return true; }\n"
            "function bcompiler_write_file($fp, $path) {\n"
            "  $start = quillmark_cpu();\n"
            "  while (quillmark_cpu() - $start < 0.45) { for ($j = 0; $j < 20000; $j++) {} }\n"
            "  return fwrite($fp, 'compiled') !== false;\n"
            "}\n"
            "function bcompiler_write_footer($fp) { return true; }\n");
  const struct {
    std::vector<std::string> files;
    bool with_bcompiler;
    std::vector<std::string> settings;
    std::string page;
  } cases[] = {
      {{"big.php"},
       true,
       {"-d", "memory_limit=16M"},
       "<meta http-equiv=\"refresh\" content=\"0; url=CompileScript.php?next=1&amp;failed=0.10\">"
       "<a href=\"CompileScript.php?next=1&amp;failed=0.10\">Continue compiling</a>"},
      {{"a.php", "b.php", "c.php"},
       false,
       {"-d", "max_execution_time=1", "-d", "auto_prepend_file=" + (htdocs / "slow.php")},
       "Compilation done.<br>" + PageTail()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    testing_support::RemoveTree(output);
    MakeFolders(output);
    WriteCompileScript(output + "/" + kCompileScriptName, c.files, "site", "siteCompiled", "site");
    std::vector<std::string> argv = testing_support::Php5Command(c.with_bcompiler);
    argv.insert(argv.end(), c.settings.begin(), c.settings.end());
    argv.push_back(kCompileScriptName);
    EXPECT_EQ(RunProgram(argv, output).output, c.page);
  }
}

// Many failures that do not run together still make an address every web
// server takes (Apache refuses a request line over 8,190 bytes), and the
// last page names every file all the same.
TEST(CompileScriptTest, ManyScatteredFailuresKeepTheAddressShort) {
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
  TempFolder htdocs;
  const std::string site = htdocs / "site";
  const std::string output = htdocs / "siteCompiled";
  // Every other file is missing, the rest bcompiler refuses: no two
  // neighbours fail alike. The last one stops PHP.
  std::vector<std::string> selected;
  for (int i = 0; i < 2000; ++i) {
    selected.push_back("f" + std::to_string(i) + ".php");
    if (i % 2 == 1) WriteFile(site + "/" + selected.back(), "<?php");
  }
  selected.push_back("stop.php");
  WriteFile(site + "/stop.php", "<?php");
  MakeFolders(output);
  WriteCompileScript(output + "/" + kCompileScriptName, selected, "site", "siteCompiled", "site");
  WriteFile(htdocs / "stub.php",
            std::string(kQueryFromArgument) +
                "function bcompiler_write_header($fp) { return true; }\n"
                "function bcompiler_write_file($fp, $path) {\n"
                "  if (basename($path) == 'stop.php') quillmark_no_such_function();\n"
                "  return false;\n"
                "}\n"
                "function bcompiler_write_footer($fp) { return true; }\n");
  std::vector<std::string> argv = {
      "php", "-n", "-d", "auto_prepend_file=" + (htdocs / "stub.php"), kCompileScriptName, ""};
  RunResult run = RunProgram(argv, output);
  const std::string head = "<meta http-equiv=\"refresh\" content=\"0; url=";
  ASSERT_EQ(run.output.rfind(head, 0), 0u) << run.output.substr(0, 300);
  std::string url = run.output.substr(head.size(), run.output.find('"', head.size()) - head.size());
  EXPECT_LE(("GET /site/siteCompiled/" + url + " HTTP/1.1").size(), 8190u);
  EXPECT_EQ(ListTree(output), std::vector<std::string>{kCompileScriptName});
  for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  argv.back() = url.substr(url.find('?') + 1);
  run = RunProgram(argv, output);
  size_t named = 0;
  for (size_t at = 0; (at = run.output.find("Not compiled: ", at)) != std::string::npos; ++at) {
    ++named;
  }
  EXPECT_EQ(named, selected.size());
  // The newest failures travel; the oldest are found without a compiled file.
  EXPECT_EQ(run.output.rfind("Not compiled: f0.php: no compiled file was found for it.<br>", 0),
            0u);
  EXPECT_NE(
      run.output.find("Not compiled: f1998.php: the web server cannot read the source file.<br>"
                      "Not compiled: f1999.php: bcompiler_write_file failed.<br>"
                      "Not compiled: stop.php: PHP stopped while compiling it"),
      std::string::npos);
  EXPECT_NE(run.output.find("Compilation failed for 2001 of 2001 files.<br>"), std::string::npos);
}

// The page names every file that did not compile, with its reason, leaves
// no partial compiled file behind and gives each compiled file its source's
// access; without bcompiler it says so and touches nothing.
TEST(CompileScriptTest, RealPhpNamesEachFailureAndKeepsTheSourcesAccess) {
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
  struct Source {
    std::string name;
    mode_t mode;  // 0: no source at all
  };
  const std::vector<Source> sources = {
      {"private.php", 0640},
      {"secret.php", 0600},
      {"gone <b>&\xff.php", 0},
      {"run/it.php", 0755},
      {"read only.php", 0444},
      {"refused.php", 0644},
      // A folder has the compiled file's name.
      {"taken.php", 0644},
      // Where the web server may not create a file: tempnam would give one
      // in the system's temporary folder.
      {"elsewhere/x.php", 0644},
  };
  const std::string tail =
      "<a href=http://localhost/siteCompiled>Visit your compiled site (review it)</a><br>"
      "<b>Do not forget to delete CompileScript.php</b><br>"
      "<a href=http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1>"
      "Made By orvelle.example</a>";
  const struct {
    const char* label;
    bool with_bcompiler;
    std::string page;
  } cases[] = {
      {"with bcompiler", true,
       "Not compiled: gone &lt;b&gt;&amp;\xff.php: the web server cannot read the source "
       "file.<br>"
       "Not compiled: refused.php: bcompiler_write_file failed.<br>"
       "Not compiled: taken.php: the compiled file cannot be given its name.<br>"
       "Not compiled: elsewhere/x.php: the web server cannot create the compiled file.<br>"
       "Compilation failed for 4 of 8 files.<br>" +
           tail},
      {"without bcompiler", false,
       "bcompiler is not loaded in this PHP (version " +
           RunProgram({"php", "-n", "-r", "echo PHP_VERSION;"}, ".").output +
           "): nothing was compiled.<br>" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder htdocs;
    const std::string site = htdocs / "site";
    const std::string output = htdocs / "siteCompiled";
    MakeFolders(output + "/run");
    MakeFolders(output + "/taken.php");
    testing_support::MakeLink("/proc", output + "/elsewhere");
    TempFolder system_temp;
    std::vector<std::string> selected;
    for (const Source& source : sources) {
      selected.push_back(source.name);
      if (source.mode == 0) continue;
      WriteFile(site + "/" + source.name, "<?php // " + source.name);
      ASSERT_EQ(chmod((site + "/" + source.name).c_str(), source.mode), 0);
    }
    WriteCompileScript(output + "/" + kCompileScriptName, selected, "site", "siteCompiled", "site");
    std::vector<std::string> argv = {"php", "-n"};
    if (c.with_bcompiler) {
      // bcompiler_write_file fails for one file after writing a part of it.
      WriteFile(htdocs / "stub.php",
                "<?php\n"
                "function bcompiler_write_header($fp) { return fwrite($fp, 'header') !== false; }\n"
                "function bcompiler_write_file($fp, $path) {\n"
                "  fwrite($fp, 'compiled:' . file_get_contents($path));\n"
                "  return strpos($path, 'refused') === false;\n"
                "}\n"
                "function bcompiler_write_footer($fp) { return true; }\n");
      argv.insert(argv.end(), {"-d", "auto_prepend_file=" + (htdocs / "stub.php")});
    }
    argv.push_back(kCompileScriptName);
    const std::string saved_temp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", system_temp.path().c_str(), 1);
    RunResult run = RunProgram(argv, output);
    saved_temp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", saved_temp.c_str(), 1);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.page);
    EXPECT_EQ(ListTree(system_temp.path()), std::vector<std::string>{});

    std::vector<std::string> expected_tree = {kCompileScriptName, "elsewhere", "run/",
                                              "taken.php/"};
    if (c.with_bcompiler) {
      expected_tree = {kCompileScriptName, "elsewhere",  "private.php", "read only.php", "run/",
                       "run/it.php",       "secret.php", "taken.php/"};
      for (const Source& source : sources) {
        if (source.mode == 0 || source.name == "refused.php" || source.name == "taken.php" ||
            source.name == "elsewhere/x.php") {
          continue;
        }
        SCOPED_TRACE(source.name);
        struct stat compiled = {};
        ASSERT_EQ(stat((output + "/" + source.name).c_str(), &compiled), 0);
        EXPECT_EQ(compiled.st_mode & 07777, source.mode);
        EXPECT_EQ(ReadFile(output + "/" + source.name), "headercompiled:<?php // " + source.name);
      }
    }
    EXPECT_EQ(ListTree(output), expected_tree);
  }
}

// Watches `folder` as the user nobody: opens every file that appears in it
// (but the script) at once and keeps it open, then, when `stop` is readable,
// reads from each and writes what it read, as "name: bytes\n", to `report`.
[[noreturn]] void WatchAsNobody(const std::string& folder, int stop, int report) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(3);
  if (write(report, "w", 1) != 1) _exit(4);  // watching
  std::vector<std::pair<std::string, int>> opened;
  for (bool stopping = false; !stopping;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    stopping = fds[1].revents != 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n = fds[0].revents != 0 ? read(watch, events, sizeof events) : 0, at = 0;
         at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.empty() || name == kCompileScriptName) continue;
      const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) opened.emplace_back(name, fd);
    }
  }
  std::string result;
  for (const auto& [name, fd] : opened) {
    char buffer[4096];
    std::string bytes;
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    result += name + ": " + bytes + "\n";
  }
  if (write(report, result.data(), result.size()) < 0) _exit(5);
  _exit(0);
}

// A compiled file is private from its first byte: the web server writes it
// under a name only it may open, and gives it its name once it has the
// source's bits. Another user who opens every file as it appears in the
// output folder, while each chmod is held back, reads nothing.
TEST(CompileScriptTest, AnotherUserReadsNoCompiledByteWhileTheWebServerWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs PHP as www-data and a reader as nobody";
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
  if (RunProgram({"strace", "-V"}, ".").status != 0) GTEST_SKIP() << "strace is not installed";
  const passwd* web_server = getpwnam("www-data");
  ASSERT_NE(web_server, nullptr);
  TempFolder htdocs;
  ASSERT_EQ(chmod(htdocs.path().c_str(), 0755), 0);
  const std::string site = htdocs / "site";
  const std::string output = htdocs / "siteCompiled";
  const std::vector<std::string> selected = {"a.php", "b.php", "c.php"};
  MakeFolders(output);
  for (const std::string& name : selected) {
    // Readable by the web server through its group, by no one else.
    WriteFile(site + "/" + name, "<?php $password = 'secret';");
    ASSERT_EQ(chown((site + "/" + name).c_str(), 0, web_server->pw_gid), 0);
    ASSERT_EQ(chmod((site + "/" + name).c_str(), 0640), 0);
  }
  WriteCompileScript(output + "/" + kCompileScriptName, selected, "site", "siteCompiled", "site");
  WriteFile(htdocs / "stub.php", kBcompilerStub);
  ASSERT_EQ(chmod((htdocs / "stub.php").c_str(), 0644), 0);
  ASSERT_EQ(chown(output.c_str(), web_server->pw_uid, web_server->pw_gid), 0);

  int stop[2], report[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t watcher = fork();
  if (watcher == 0) {
    close(stop[1]);
    close(report[0]);
    WatchAsNobody(output, stop[0], report[1]);
  }
  close(stop[0]);
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);

  // As the umask of a web server often is: a file created plainly would be
  // readable for others until its chmod.
  const mode_t saved_umask = umask(022);
  const RunResult run =
      RunProgram({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=chmod,fchmodat", "-e",
                  "inject=chmod,fchmodat:delay_enter=400000", "setpriv", "--reuid=www-data",
                  "--regid=www-data", "--init-groups", "php", "-n", "-d",
                  "auto_prepend_file=" + (htdocs / "stub.php"), kCompileScriptName},
                 output);
  umask(saved_umask);
  close(stop[1]);
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
  close(report[0]);
  int status = -1;
  waitpid(watcher, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(run.output.rfind("Compilation done.<br>", 0), 0u) << run.output;
  EXPECT_EQ(seen, "") << "nobody opened:\n" << seen;
  for (const std::string& name : selected) {
    SCOPED_TRACE(name);
    struct stat compiled = {};
    ASSERT_EQ(stat((output + "/" + name).c_str(), &compiled), 0);
    EXPECT_EQ(compiled.st_mode & 0777, 0640u);
    EXPECT_EQ(compiled.st_uid, web_server->pw_uid);
  }
  EXPECT_EQ(ListTree(output),
            (std::vector<std::string>{kCompileScriptName, "a.php", "b.php", "c.php"}));
}

// What PHP 5.4 cannot speak for: nothing that came after PHP 5.0. No
// closures, no short arrays, no newer operators, and no function that came
// later but behind function_exists.
TEST(CompileScriptTest, ScriptUsesOnlyWhatPhp50Knows) {
  const std::string script = CompileScriptText({"a.php"}, "s", "sCompiled", "s");
  for (const char* newer : {"=[", "= [", "([", "??", "?:", "::", "namespace", "use ", "__DIR__",
                            "yield", "goto", "static::", "...", "**"}) {
    EXPECT_EQ(script.find(newer), std::string::npos) << newer;
  }
  // A function of its own is named: "function" then a name, never "(".
  auto in_name = [&script](size_t i) {
    return i < script.size() &&
           (std::isalnum(static_cast<unsigned char>(script[i])) || script[i] == '_');
  };
  for (size_t at = 0; (at = script.find("function", at)) != std::string::npos; at += 8) {
    if ((at > 0 && in_name(at - 1)) || in_name(at + 8)) continue;  // part of a longer name
    EXPECT_EQ(script.compare(at, 19, "function quillmark_"), 0) << script.substr(at, 30);
  }
  std::set<std::string> called;
  for (size_t at = 0; (at = script.find('(', at)) != std::string::npos; ++at) {
    size_t begin = at;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(script[begin - 1])) ||
                         script[begin - 1] == '_')) {
      --begin;
    }
    if (begin < at && script[begin - 1] != '$') called.insert(script.substr(begin, at - begin));
  }
  const std::set<std::string> php50 = {
      "array", "if", "foreach", "function_exists", "fopen", "fclose", "fileperms", "chmod",
      "unlink", "count", "htmlspecialchars", "bcompiler_write_header", "bcompiler_write_file",
      "bcompiler_write_footer", "is_string", "strval", "intval", "ob_end_clean", "header", "strlen",
      "ob_start", "isset", "explode", "register_shutdown_function", "realpath", "dirname",
      "tempnam", "strcmp", "rename", "set_time_limit", "is_file", "is_array", "array_reverse",
      "ksort",
      // Newer, and called only where function_exists finds it.
      "error_get_last",
      // The script's own.
      "quillmark_number", "quillmark_continue", "quillmark_run"};
  for (const std::string& name : called) EXPECT_EQ(php50.count(name), 1u) << name;
  EXPECT_LT(script.find("function_exists(\"error_get_last\")"), script.find("error_get_last()"));
  EXPECT_EQ(called.count("function_exists"), 1u);  // the extraction found calls at all
}

TEST(CompileScriptTest, WriteFailuresThrowFileErrorNamingThePath) {
  TempFolder folder;
  const std::string missing = folder / "missing/CompileScript.php";
  try {
    WriteCompileScript(missing, {"a.php"}, "s", "sCompiled", "s");
    ADD_FAILURE() << "no FileError";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create file \"" + missing + "\": No such file or directory");
  }

  // A file size limit makes the device look full part-way through the text.
  const std::string full = folder / "full.php";
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      WriteCompileScript(full, {"a.php", "b.php"}, "s", "sCompiled", "s");
    } catch (const FileError& error) {
      const std::string expected = "Cannot write file \"" + full + "\": ";
      _exit(std::string(error.what()).rfind(expected, 0) == 0 ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nothing thrown, 2: wrong message";
}

}  // namespace
}  // namespace quillmark
