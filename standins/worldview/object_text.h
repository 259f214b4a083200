// The text form of repository objects that wvrepo loads and dumps (FORMAT.md):
//
//   # comment
//   Windows_NT_Server {0A1B2C3D-...} address="10.1.2.3" address_type=int:1 name="srv1"
//   @Korvane hWnd=int:1234 owner="Tavix"
//
// An object line is the class, the uuid, then name=value pairs; a line starting with
// "@" is one class-level property with its owner. Values: "text" with \\ \" \n \r \t
// and \xHH escapes, int:<32-bit decimal>, uuid:{...}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/worldview/store.h"

namespace zep::worldview {

struct ObjectText {
  std::vector<NewObject> objects;
  std::vector<int> object_lines;  // the line number of each object
  std::map<std::string, std::vector<ClassProperty>> class_properties;
};

// False with "line N: reason" for the first bad line.
bool ParseObjectText(std::string_view text, ObjectText* out, std::string* error);

std::string FormatValue(const Value& value);
std::string FormatObjectLine(const Object& object);
std::string FormatClassLine(const std::string& class_name, const ClassProperty& property);

// Everything, sorted: the class-level properties by class and name, then the objects by
// class and uuid, each object's properties by name. Loading the text into an empty
// repository and dumping again gives the same text.
std::string DumpText(const std::vector<ObjectPtr>& objects,
                     const std::vector<ClassDefinition>& classes);

}  // namespace zep::worldview
