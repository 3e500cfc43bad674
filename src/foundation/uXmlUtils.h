#pragma once
// Typed readers of XML attributes (pugixml). Each returns its default when the
// element is empty, the attribute is missing or its text does not convert.
//
// Usage:
//   pugi::xml_node root = doc.child("Root");               // may be empty
//   int adr     = ReadAttrInteger(root, "Adr", 49);        // whole integer (also $1F / 0x1F)
//   double t    = ReadAttrFloat(root, "Limit", 0.0);       // "1.5" and "1,5" both read as 1.5
//   bool on     = ReadAttrBool(root, "AutoConnect", false);// True/False any case, or a number
//   char lang   = ReadAttrChar(root, "Language", 'c');     // exactly one byte, else the default
//   std::string s; if (ReadAttrString(root, "name", s)) ...
//   TAttrVariant v = ReadAttrVariant(root, "ComPorts", std::string("1"));  // throws EXmlVariantError
//   VariantToString(v); VariantToInteger(v, 0);
//   SetDecimalSeparator(',');                              // the program's setting, default '.'

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <pugixml.hpp>

// The decimal separator FixDecimalSeparator converts to. Process-wide, thread-safe.
void SetDecimalSeparator(char separator);
char GetDecimalSeparator();

// With separator ',' every '.' becomes ','; with '.' every ',' becomes '.';
// with any other separator the text is returned unchanged.
std::string FixDecimalSeparator(std::string_view text);

struct TVariantNull {
  bool operator==(const TVariantNull&) const = default;
};
// monostate = empty (unassigned), TVariantNull = null.
using TAttrVariant = std::variant<std::monostate, TVariantNull, std::string, std::int64_t, double, bool>;

class EXmlVariantError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The attribute's text when present, else the default. With fixDecimalSeparator the
// result is turned into text and passed through FixDecimalSeparator. A null result
// throws "Variant is Null !!!! ***", an empty one "Variant is Empty !!!! ***".
TAttrVariant ReadAttrVariant(const pugi::xml_node& node, const char* name, const TAttrVariant& defaultValue,
                             bool fixDecimalSeparator = false);
std::string VariantToString(const TAttrVariant& v);
// Integers, whole-number texts, booleans (1/0) and integral floats convert; anything else gives def.
std::int32_t VariantToInteger(const TAttrVariant& v, std::int32_t def);

std::int32_t ReadAttrInteger(const pugi::xml_node& node, const char* name, std::int32_t def);
double ReadAttrFloat(const pugi::xml_node& node, const char* name, double def);
bool ReadAttrBool(const pugi::xml_node& node, const char* name, bool def);
char ReadAttrChar(const pugi::xml_node& node, const char* name, char def);
bool ReadAttrString(const pugi::xml_node& node, const char* name, std::string& out);

// The text converters behind the readers (true on success).
bool TryParseInt32(std::string_view text, std::int32_t& out);
bool TryParseFloat(std::string_view text, double& out);  // after FixDecimalSeparator
bool TryParseBool(std::string_view text, bool& out);

// Sets (adds when missing) an attribute.
void WriteAttrString(pugi::xml_node& node, const char* name, const std::string& value);
