// Values built into Quillmark: where the local web server is reached and the
// maker's page. The maker's host is under the reserved .example domain, so a
// link can never lead a user to some unrelated real site.
#ifndef QUILLMARK_CORE_BUILT_IN_VALUES_H_
#define QUILLMARK_CORE_BUILT_IN_VALUES_H_

namespace quillmark {

/// Host part of every URL that reaches the web server on the user's machine.
inline constexpr char kLocalWebHost[] = "localhost";

/// Host of the maker's web site.
inline constexpr char kMakerHost[] = "www.orvelle.example";

/// The maker's web page.
inline constexpr char kMakerHomePage[] =
    "http://www.orvelle.example/VorodorAvori/index.php?d=1&b1=1";

/// The maker's site name as shown to the user.
inline constexpr char kMakerSiteName[] = "orvelle.example";

/// Name of the compile script in the output folder.
inline constexpr char kCompileScriptName[] = "CompileScript.php";

}  // namespace quillmark

#endif  // QUILLMARK_CORE_BUILT_IN_VALUES_H_
