// Window layouts stored in the program, registered under the window's class
// name before the toolkit starts and read when the window is created. A
// layout is GtkBuilder XML whose top-level window has the id "Form".
#ifndef QUILLMARK_WIDGETS_FORM_RESOURCES_H_
#define QUILLMARK_WIDGETS_FORM_RESOURCES_H_

#include <string>

namespace widgets {

/// The resource kind under which layouts are kept.
inline constexpr char kFormDataKind[] = "FORMDATA";

void RegisterFormResource(const std::string& class_name, const char* layout);

/// The layout registered under `class_name`, or null.
const char* FindFormResource(const std::string& class_name);

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_FORM_RESOURCES_H_
