#include "widgets/form_resources.h"

#include <map>

namespace widgets {

namespace {

// Keyed by kind and class name, the way the program's resources are found.
std::map<std::string, const char*>& Resources() {
  static std::map<std::string, const char*> resources;
  return resources;
}

std::string Key(const std::string& class_name) {
  return std::string(kFormDataKind) + "/" + class_name;
}

}  // namespace

void RegisterFormResource(const std::string& class_name, const char* layout) {
  Resources()[Key(class_name)] = layout;
}

const char* FindFormResource(const std::string& class_name) {
  auto it = Resources().find(Key(class_name));
  return it == Resources().end() ? nullptr : it->second;
}

}  // namespace widgets
