// The "Compile" command: from the chosen roots and the checked files, make
// the output folder, copy the site into it without the checked files (the
// marks as they are after the copy decide), write the compile script and
// open it in the browser.
#ifndef QUILLMARK_CORE_COMPILE_COMMAND_H_
#define QUILLMARK_CORE_COMPILE_COMMAND_H_

#include <functional>
#include <string>

#include "core/path_rules.h"
#include "core/user_interface.h"

namespace quillmark {

inline constexpr char kNoWebServerRootSelectedMessage[] = "No webserver root selected";
inline constexpr char kSiteRootNotSubpathMessage[] =
    "The website root is not a subpath of the webserver path";
inline constexpr char kNoFileSelectedMessage[] = "No file is selected for encoding";
inline constexpr char kOutputFolderExistsMessage[] =
    "Directory already exists. Delete it and retry.";

/// Opens a URL in the browser and returns when the browser program ended.
using OpenInBrowserFunction = std::function<void(const std::string& url)>;

/// The URL of the compile script on the local web server.
std::string CompileScriptUrl(const DerivedNames& names);

/// Runs the whole command. Unsuitable input is refused with a message and
/// changes nothing. After that, file errors are thrown as FileError and
/// nothing is undone. The copy stops early, and the command with it, when
/// the program is shutting down.
void RunCompileCommand(MainWindowState& window, const OpenInBrowserFunction& open_in_browser);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COMPILE_COMMAND_H_
