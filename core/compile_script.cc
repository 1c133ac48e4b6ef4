#include "core/compile_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <string_view>

#include "core/built_in_values.h"
#include "core/file_error.h"
#include "core/file_writer.h"
#include "core/path_rules.h"

namespace quillmark {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexByte(unsigned char byte, std::string* out) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

// The short escapes that every PHP 5 release reads alike. "\e", "\v" and
// "\f" are left out: older releases keep them as two bytes, so a name
// holding those bytes would reach bcompiler as another name.
const char* ShortEscapeFor(unsigned char byte) {
  switch (byte) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '$':
      return "\\$";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool IsUnreservedOrSlash(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}

// A view, so that the script's many fixed lines cost no allocation each.
void AppendLine(std::string_view line, std::string* text) {
  text->append(line);
  text->push_back('\n');
}

void AppendPhpDoubleQuotedContent(std::string_view bytes, std::string* out) {
  size_t plain = 0;  // where the bytes not yet appended start
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const char* escape = ShortEscapeFor(byte);
    if (!escape && !IsControlByte(byte)) continue;
    out->append(bytes.substr(plain, i - plain));
    plain = i + 1;
    if (escape) {
      out->append(escape);
    } else {
      // Always two digits: PHP's \x reads one or two, so a single digit
      // followed by a hex-looking character would swallow that character.
      out->append("\\x");
      AppendHexByte(byte, out);
    }
  }
  out->append(bytes.substr(plain));
}

}  // namespace

std::string PhpDoubleQuotedContent(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendPhpDoubleQuotedContent(bytes, &out);
  return out;
}

std::string PercentEncodePath(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (IsUnreservedOrSlash(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHexByte(byte, &out);
    }
  }
  return out;
}

namespace {

// Pieces of the script written while the rest is composed: the text of tens
// of thousands of files is never all in memory, whose new pages each cost
// a fault.
constexpr size_t kScriptPiece = size_t{64} << 10;

// Composes the script's text into `*text`. With `flush`, hands it the text
// so far whenever that reaches kScriptPiece bytes; it empties `*text`.
void ComposeScript(const std::vector<std::string>& selected_files,
                   const std::string& site_folder_name, const std::string& output_folder_name,
                   const std::string& site_url_path, std::string* text,
                   const std::function<void(std::string*)>& flush) {
  // Written for every PHP 5 release from 5.0 on: no closures, no short
  // arrays, no function newer than 5.0. Every failure is caught and named
  // rather than left to PHP's warnings, which would show in the page.
  const std::string source = "\"../" + PhpDoubleQuotedContent(site_folder_name) + "/$value\"";
  const std::string target = "\"../" + PhpDoubleQuotedContent(output_folder_name) + "/$value\"";
  // Single-byte, so that a name that is not UTF-8 is escaped rather than
  // dropped.
  const std::string html_escape_args = ", ENT_QUOTES, \"ISO-8859-1\")";
  // Once: the fixed text alone is some 7 KB.
  size_t size = 8192;
  if (flush) {
    size += kScriptPiece;
  } else {
    for (const std::string& file : selected_files) size += 16 + 2 * file.size();
  }
  text->reserve(size);
  AppendLine("<?php", text);
  // Without it a script with no files would warn in foreach.
  AppendLine("$f = array();", text);
  // Appended in place: tens of thousands of names made into strings of
  // their own would be that much more new memory.
  for (const std::string& file : selected_files) {
    text->append("$f[]=\"");
    AppendPhpDoubleQuotedContent(ToScriptPath(file), text);
    text->append("\";\n");
    if (flush && text->size() >= kScriptPiece) flush(text);
  }
  // The query string is outside input: only a number in its canonical
  // decimal form and below `$limit` is taken; anything else gives -1.
  AppendLine("function quillmark_number($text, $limit) {", text);
  AppendLine(
      "if (!is_string($text) || strval(intval($text)) !== $text || intval($text) < 0 || "
      "intval($text) >= $limit) {",
      text);
  AppendLine("return -1;", text);
  AppendLine("}", text);
  AppendLine("return intval($text);", text);
  AppendLine("}", text);
  // A source PHP cannot parse ends the script inside bcompiler_write_file
  // with a fatal error that no PHP 5 code can catch; only a shutdown
  // function still runs. It removes the file in progress, drops the page
  // so far (PHP's error text included) and hands the browser on to the
  // next file, carrying the failures so far as numbers.
  //
  // The hand-over is a <meta http-equiv="refresh">, not an HTTP redirect:
  // Firefox follows at most 20 redirects in a row and then shows an error
  // instead of the result, so a site with more broken files would never
  // reach its summary; refreshes it follows without such a limit. The link
  // serves a browser that asks before it follows a refresh.
  //
  // Runs of files that failed alike travel as "first-last.reason". The list
  // stays short enough for any web server's request line (Apache takes
  // 8,190 bytes): it is built from the newest run back, an older run that
  // would make it longer is left out, and the last page finds those files
  // without a compiled file and names them all the same.
  AppendLine("function quillmark_run($list, $start, $end, $why) {", text);
  AppendLine("if ($start < 0) {", text);
  AppendLine("return $list;", text);
  AppendLine("}", text);
  AppendLine("$run = $start . \"\";", text);
  AppendLine("if ($end > $start) {", text);
  AppendLine("$run .= \"-\" . $end;", text);
  AppendLine("}", text);
  AppendLine("$run .= \".\" . $why;", text);
  AppendLine("if (strlen($list) + strlen($run) > 3000) {", text);
  AppendLine("return $list;", text);
  AppendLine("}", text);
  AppendLine("if (strlen($list) > 0) {", text);
  AppendLine("$run .= \"_\";", text);
  AppendLine("}", text);
  AppendLine("return $run . $list;", text);
  AppendLine("}", text);
  AppendLine("function quillmark_continue() {", text);
  AppendLine("global $failed, $in_progress, $temp_in_progress, $parsing, $next, $finished;", text);
  AppendLine("if ($finished) {", text);
  AppendLine("return;", text);
  AppendLine("}", text);
  // Taken first: the cleaning below leaves notices of its own. Where PHP
  // can tell, a limit reached while compiling a valid file is not called a
  // parse error.
  AppendLine("$parse_error = $parsing;", text);
  AppendLine("if ($parsing && function_exists(\"error_get_last\")) {", text);
  AppendLine("$error = error_get_last();", text);
  AppendLine("$parse_error = is_array($error) && $error[\"type\"] == E_PARSE;", text);
  AppendLine("}", text);
  AppendLine("if (is_string($temp_in_progress) && strlen($temp_in_progress) > 0) {", text);
  AppendLine("@unlink($temp_in_progress);", text);
  AppendLine("}", text);
  AppendLine("while (@ob_end_clean()) {", text);
  AppendLine("}", text);
  // PHP 5.2 on answers a fatal error with status 500 when it shows no error,
  // and PHP's own status line is already HTTP/1.0.
  AppendLine("@header(\"HTTP/1.0 200 OK\");", text);
  // A stop between two files loses no file: the next page begins where
  // this one was.
  AppendLine("if ($in_progress >= $next) {", text);
  AppendLine("if (!isset($failed[$in_progress])) {", text);
  AppendLine("$failed[$in_progress] = 10;", text);
  AppendLine("if ($parse_error) {", text);
  AppendLine("$failed[$in_progress] = 9;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("$next = $in_progress + 1;", text);
  AppendLine("}", text);
  AppendLine("ksort($failed);", text);
  AppendLine("$list = \"\";", text);
  AppendLine("$start = -1;", text);
  AppendLine("$end = -1;", text);
  AppendLine("$reason = 0;", text);
  AppendLine("foreach (array_reverse($failed, true) as $i => $why) {", text);
  AppendLine("if ($start >= 0 && $i == $start - 1 && $why == $reason) {", text);
  AppendLine("$start = $i;", text);
  AppendLine("} else {", text);
  AppendLine("$list = quillmark_run($list, $start, $end, $reason);", text);
  AppendLine("$start = $i;", text);
  AppendLine("$end = $i;", text);
  AppendLine("$reason = $why;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("$list = quillmark_run($list, $start, $end, $reason);", text);
  AppendLine(std::string("$url = \"") + kCompileScriptName +
                 "?next=\" . $next . \"&amp;failed=\" . $list;",
             text);
  AppendLine("print \"<meta http-equiv=\\\"refresh\\\" content=\\\"0; url=\" . $url . \"\\\">\";",
             text);
  AppendLine("print \"<a href=\\\"\" . $url . \"\\\">Continue compiling</a>\";", text);
  AppendLine("}", text);
  // Checked before any file is touched: without bcompiler the first call
  // would be a fatal error after the compiled file was already emptied.
  AppendLine(
      "if (!function_exists(\"bcompiler_write_header\") || "
      "!function_exists(\"bcompiler_write_file\") || "
      "!function_exists(\"bcompiler_write_footer\")) {",
      text);
  AppendLine(
      "print \"bcompiler is not loaded in this PHP (version \" . htmlspecialchars(PHP_VERSION" +
          html_escape_args + " . \"): nothing was compiled.<br>\";",
      text);
  AppendLine("} else {", text);
  AppendLine("ob_start();", text);
  // PHP 5 stops at any line when time runs out, even between creating a
  // file and noting its name; a site takes as long as it takes.
  AppendLine("@set_time_limit(0);", text);
  AppendLine("$reasons = array(1 => \"the web server cannot read the source file\",", text);
  AppendLine("\"the web server cannot create the compiled file\",", text);
  AppendLine("\"the compiled file cannot get the source file's permissions\",", text);
  AppendLine("\"bcompiler_write_header failed\",", text);
  AppendLine("\"bcompiler_write_file failed\",", text);
  AppendLine("\"bcompiler_write_footer failed\",", text);
  AppendLine("\"the compiled file cannot be closed\",", text);
  AppendLine("\"the compiled file cannot be given its name\",", text);
  AppendLine("\"PHP could not parse it\",", text);
  AppendLine("\"PHP stopped while compiling it (a time or memory limit may be the cause)\",", text);
  AppendLine("\"no compiled file was found for it\");", text);
  // Every variable is set here: with register_globals the request could
  // have set any of them.
  AppendLine("$failed = array();", text);
  AppendLine("$first = 0;", text);
  AppendLine("$in_progress = -1;", text);
  AppendLine("$temp_in_progress = \"\";", text);
  AppendLine("$parsing = false;", text);
  AppendLine("$next = 0;", text);
  AppendLine("$finished = false;", text);
  AppendLine("$valid = true;", text);
  AppendLine("if (isset($_GET[\"next\"]) || isset($_GET[\"failed\"])) {", text);
  AppendLine("$valid = isset($_GET[\"next\"]) && isset($_GET[\"failed\"]);", text);
  AppendLine("if ($valid) {", text);
  AppendLine("$first = quillmark_number($_GET[\"next\"], count($f) + 1);", text);
  AppendLine("$valid = $first >= 0 && is_string($_GET[\"failed\"]);", text);
  AppendLine("}", text);
  AppendLine("if ($valid && strlen($_GET[\"failed\"]) > 0) {", text);
  AppendLine("$below = 0;", text);
  AppendLine("foreach (explode(\"_\", $_GET[\"failed\"]) as $pair) {", text);
  AppendLine("$parts = explode(\".\", $pair);", text);
  AppendLine("$index = -1;", text);
  AppendLine("$last = -1;", text);
  AppendLine("$why = -1;", text);
  AppendLine("if (count($parts) == 2) {", text);
  AppendLine("$run = explode(\"-\", $parts[0]);", text);
  AppendLine("$index = quillmark_number($run[0], $first);", text);
  AppendLine("$last = $index;", text);
  AppendLine("if (count($run) == 2) {", text);
  AppendLine("$last = quillmark_number($run[1], $first);", text);
  AppendLine("} else if (count($run) != 1) {", text);
  AppendLine("$last = -1;", text);
  AppendLine("}", text);
  AppendLine("$why = quillmark_number($parts[1], count($reasons) + 1);", text);
  AppendLine("}", text);
  // In file order, each file once: the page lists them as the files come.
  AppendLine(
      "if ($index < $below || $last < $index || (count($run) == 2 && $last == $index) || "
      "$why < 1) {",
      text);
  AppendLine("$valid = false;", text);
  AppendLine("} else {", text);
  AppendLine("for ($i = $index; $i <= $last; $i++) {", text);
  AppendLine("$failed[$i] = $why;", text);
  AppendLine("}", text);
  AppendLine("$below = $last + 1;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("if (!$valid) {", text);
  AppendLine(
      "print \"This address is not one the compile script made: nothing was compiled.<br>\";",
      text);
  AppendLine("} else {", text);
  AppendLine("$next = $first;", text);
  AppendLine("register_shutdown_function(\"quillmark_continue\");", text);
  AppendLine("for ($n = 0; $n < count($f); $n++) {", text);
  AppendLine("$value = $f[$n];", text);
  AppendLine("$source = " + source + ";", text);
  AppendLine("$target = " + target + ";", text);
  // An address from an older page, or one made by hand, may skip files
  // that were never compiled: each file behind this page either has its
  // compiled file or is named.
  AppendLine("if ($n < $first) {", text);
  AppendLine("if (!isset($failed[$n]) && !@is_file($target)) {", text);
  AppendLine("$failed[$n] = 11;", text);
  AppendLine("}", text);
  AppendLine("continue;", text);
  AppendLine("}", text);
  AppendLine("$in_progress = $n;", text);
  AppendLine("$temp_in_progress = \"\";", text);
  AppendLine("$why = 0;", text);
  AppendLine("$in = @fopen($source, \"rb\");", text);
  AppendLine("if ($in === false) {", text);
  AppendLine("$why = 1;", text);
  AppendLine("} else {", text);
  AppendLine("fclose($in);", text);
  AppendLine("$mode = @fileperms($source);", text);
  // Written under a name of its own that only the web server may read,
  // and given its name whole: no one can open the compiled bytes before
  // they have the source's permissions. tempnam falls back to the system's
  // temporary folder where it cannot create the file here, so where it
  // went is checked.
  AppendLine("$folder = @realpath(dirname($target));", text);
  AppendLine("$temp = false;", text);
  AppendLine("if ($folder !== false) {", text);
  AppendLine("$temp_in_progress = @tempnam($folder, \"qm\");", text);
  AppendLine("$temp = $temp_in_progress;", text);
  AppendLine("}", text);
  AppendLine("if ($temp !== false && strcmp(dirname($temp), $folder) != 0) {", text);
  AppendLine("@unlink($temp);", text);
  AppendLine("$temp = false;", text);
  AppendLine("}", text);
  AppendLine("if ($temp === false) {", text);
  AppendLine("$why = 2;", text);
  AppendLine("} else {", text);
  AppendLine("$fp = @fopen($temp, \"wb\");", text);
  AppendLine("if ($fp === false) {", text);
  AppendLine("$why = 2;", text);
  AppendLine("} else {", text);
  AppendLine("if ($mode === false || !@chmod($temp, $mode & 0777)) {", text);
  AppendLine("$why = 3;", text);
  AppendLine("} else if (!@bcompiler_write_header($fp)) {", text);
  AppendLine("$why = 4;", text);
  AppendLine("} else {", text);
  AppendLine("$parsing = true;", text);
  AppendLine("$written = @bcompiler_write_file($fp, $source);", text);
  AppendLine("$parsing = false;", text);
  AppendLine("if (!$written) {", text);
  AppendLine("$why = 5;", text);
  AppendLine("} else if (!@bcompiler_write_footer($fp)) {", text);
  AppendLine("$why = 6;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("if (!@fclose($fp) && $why == 0) {", text);
  AppendLine("$why = 7;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("if ($why == 0) {", text);
  AppendLine("if (@rename($temp, $target)) {", text);
  AppendLine("$temp_in_progress = \"\";", text);
  AppendLine("} else {", text);
  AppendLine("$why = 8;", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("if ($why != 0) {", text);
  AppendLine("@unlink($temp);", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("if ($why != 0) {", text);
  AppendLine("$failed[$n] = $why;", text);
  AppendLine("}", text);
  AppendLine("$next = $n + 1;", text);
  AppendLine("}", text);
  AppendLine("$finished = true;", text);
  AppendLine("ksort($failed);", text);
  AppendLine("foreach ($failed as $i => $why) {", text);
  AppendLine("print \"Not compiled: \" . htmlspecialchars($f[$i]" + html_escape_args +
                 " . \": \" . $reasons[$why] . \".<br>\";",
             text);
  AppendLine("}", text);
  AppendLine("if (count($failed) == 0) {", text);
  AppendLine("print \"Compilation done.<br>\";", text);
  AppendLine("} else {", text);
  AppendLine(
      "print \"Compilation failed for \" . count($failed) . \" of \" . count($f) . \" "
      "files.<br>\";",
      text);
  AppendLine("}", text);
  AppendLine("}", text);
  AppendLine("}", text);
  // Percent-encoding leaves no quote, dollar sign or backslash, so the link
  // is safe both inside the PHP string and inside the HTML attribute.
  AppendLine(std::string("print \"<a href=http://") + kLocalWebHost + "/" +
                 PercentEncodePath(site_url_path + kOutputFolderSuffix) +
                 ">Visit your compiled site (review it)</a><br>\";",
             text);
  AppendLine(
      std::string("print \"<b>Do not forget to delete ") + kCompileScriptName + "</b><br>\";",
      text);
  AppendLine(
      std::string("print \"<a href=") + kMakerHomePage + ">Made By " + kMakerSiteName + "</a>\";",
      text);
  AppendLine("?>", text);
}

}  // namespace

std::string CompileScriptText(const std::vector<std::string>& selected_files,
                              const std::string& site_folder_name,
                              const std::string& output_folder_name,
                              const std::string& site_url_path) {
  std::string text;
  ComposeScript(selected_files, site_folder_name, output_folder_name, site_url_path, &text,
                nullptr);
  return text;
}

void WriteCompileScript(const std::string& path, const std::vector<std::string>& selected_files,
                        const std::string& site_folder_name, const std::string& output_folder_name,
                        const std::string& site_url_path) {
  WriteCompileScriptAt(AT_FDCWD, path, path, selected_files, site_folder_name, output_folder_name,
                       site_url_path);
}

namespace {

// Opens `name` in `folder_fd` for writing, emptied. Never blocks and never
// writes through anything but a regular file: a FIFO, socket, device or link
// put there (by anyone who can write into the output folder) is replaced by
// a new file. A folder of that name stays and is an error.
int OpenScriptFile(int folder_fd, const std::string& name) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(folder_fd, name.c_str(), flags | O_CREAT, 0666);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (ftruncate(fd, 0) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
  } else {
    int error = errno;
    if (fd >= 0) {
      close(fd);
      error = 0;
    }
    // ENXIO: a FIFO without a reader; ELOOP: a link.
    const bool replaceable = fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
    if (!replaceable) {
      errno = error != 0 ? error : EINVAL;
      return -1;
    }
    if (unlinkat(folder_fd, name.c_str(), 0) != 0) return -1;
    fd = openat(folder_fd, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return -1;
  }
  // Blocking from here on, as a regular file's writes are anyway.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void WriteCompileScriptAt(int folder_fd, const std::string& name, const std::string& path_text,
                          const std::vector<std::string>& selected_files,
                          const std::string& site_folder_name,
                          const std::string& output_folder_name, const std::string& site_url_path) {
  // Never through a link: the script belongs in the output folder itself.
  int fd = OpenScriptFile(folder_fd, name);
  if (fd < 0) {
    int error = errno;
    throw MakeFileError("Cannot create file", path_text, error);
  }
  const auto write_out = [fd, &path_text](std::string* text) {
    if (!WriteAll(fd, text->data(), text->size())) {
      int error = errno;
      close(fd);
      throw MakeFileError("Cannot write file", path_text, error);
    }
    text->clear();
  };
  std::string text;
  try {
    ComposeScript(selected_files, site_folder_name, output_folder_name, site_url_path, &text,
                  write_out);
  } catch (const std::bad_alloc&) {
    close(fd);  // the descriptor is not left open on the way out
    throw;
  }
  write_out(&text);
  // A full disk on a network file system may only show up here.
  if (close(fd) != 0) {
    int error = errno;
    throw MakeFileError("Cannot close file", path_text, error);
  }
}

}  // namespace quillmark
