#include "core/compile_script.h"

#include <gtest/gtest.h>
#include <signal.h>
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
}

TEST(CompileScriptTest, NoSelectedFilesAndNestedSite) {
  const std::string empty = CompileScriptText({}, "s", "sCompiled", "s");
  std::vector<std::string> lines = Lines(empty);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<?php");
  EXPECT_EQ(lines[1], "$f = array();");
  EXPECT_EQ(lines[2].rfind("if (!function_exists(", 0), 0u);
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

// Stands in for the bcompiler extension so that the script runs on a plain PHP.
constexpr char kBcompilerStub[] =
    "<?php\n"
    "function bcompiler_write_header($fp) { return true; }\n"
    "function bcompiler_write_file($fp, $path) {\n"
    "  return fwrite($fp, 'compiled:' . file_get_contents($path)) !== false;\n"
    "}\n"
    "function bcompiler_write_footer($fp) { return true; }\n";

TEST(CompileScriptTest, RealPhpCompilesExactlyTheSelectedAwkwardNames) {
  if (!PhpInstalled()) GTEST_SKIP() << "php is not installed";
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

  TempFolder htdocs;
  const std::string site = htdocs / site_name;
  const std::string output = htdocs / output_name;
  MakeFolders(output + "/sub dir");
  std::vector<std::string> expected_output_tree = {kCompileScriptName, "sub dir/"};
  for (const std::string& name : selected) {
    WriteFile(site + "/" + name, "<?php echo 'source of " + name + "'; ?>");
    expected_output_tree.push_back(name);
  }
  WriteFile(site + "/not selected.php", "<?php ?>");
  const std::vector<std::string> site_tree = ListTree(site);
  std::sort(expected_output_tree.begin(), expected_output_tree.end());

  const std::string script = output + "/" + kCompileScriptName;
  WriteCompileScript(script, selected, site_name, output_name, site_name);
  WriteFile(htdocs / "stub.php", kBcompilerStub);

  RunResult lint = RunProgram({"php", "-n", "-l", kCompileScriptName}, output);
  EXPECT_EQ(lint.status, 0) << lint.output;

  RunResult run = RunProgram(
      {"php", "-n", "-d", "auto_prepend_file=" + (htdocs / "stub.php"), kCompileScriptName},
      output);
  EXPECT_EQ(run.status, 0) << run.output;
  // Nothing but the script's own page: a PHP warning would show up here.
  EXPECT_EQ(run.output,
            "Compilation done.<br>"
            "<a href=http://localhost/my%20%22%24site%22%20%5C%3Cx%3ECompiled>"
            "Visit your compiled site (review it)</a><br>"
            "<b>Do not forget to delete CompileScript.php</b><br>"
            "<a href=http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1>"
            "Made By orvelle.example</a>");

  EXPECT_EQ(ListTree(output), expected_output_tree);
  EXPECT_EQ(ListTree(site), site_tree);
  for (const std::string& name : selected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(output + "/" + name), "compiled:<?php echo 'source of " + name + "'; ?>");
  }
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
      {"private.php", 0640}, {"secret.php", 0600},    {"gone <b>&\xff.php", 0},
      {"run/it.php", 0755},  {"read only.php", 0444}, {"refused.php", 0644},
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
       "Compilation failed for 2 of 6 files.<br>" +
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
    RunResult run = RunProgram(argv, output);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.page);

    std::vector<std::string> expected_tree = {kCompileScriptName, "run/"};
    if (c.with_bcompiler) {
      expected_tree = {kCompileScriptName, "private.php", "read only.php", "run/",
                       "run/it.php",       "secret.php"};
      for (const Source& source : sources) {
        if (source.mode == 0 || source.name == "refused.php") continue;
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

// Only what PHP 5.0 already had: no closures, no short arrays, no newer
// operators, and no function that came later.
TEST(CompileScriptTest, ScriptUsesOnlyWhatPhp50Knows) {
  const std::string script = CompileScriptText({"a.php"}, "s", "sCompiled", "s");
  for (const char* newer :
       {"function ", "function(", "=[", "= [", "([", "??", "?:", "::", "namespace", "use ",
        "__DIR__", "yield", "goto", "static::", "...", "**"}) {
    EXPECT_EQ(script.find(newer), std::string::npos) << newer;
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
  const std::set<std::string> php50 = {"array",
                                       "if",
                                       "foreach",
                                       "function_exists",
                                       "fopen",
                                       "fclose",
                                       "fileperms",
                                       "chmod",
                                       "unlink",
                                       "count",
                                       "htmlspecialchars",
                                       "bcompiler_write_header",
                                       "bcompiler_write_file",
                                       "bcompiler_write_footer"};
  for (const std::string& name : called) EXPECT_EQ(php50.count(name), 1u) << name;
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
