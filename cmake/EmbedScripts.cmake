# Turns the web UI's built-in scripts into one C++ source of byte arrays, at build
# time (cmake -P). Arguments: OUTPUT=<file.cpp> INPUTS=<a.js|b.js|...>.
# Bytes, not string literals: a script may hold any sequence a literal cannot.

set(body "// Generated from the Web folder at build time; do not edit.\n")
string(APPEND body "#include <cstddef>\n\nnamespace tarvo::web::generated {\n\n")
set(table "")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char k_${id}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND table "  {\"/${name}\", reinterpret_cast<const char*>(k_${id}), ${size}},\n")
endforeach()
string(APPEND body "struct TEmbeddedScript {\n  const char* Document;\n  const char* Data;\n  std::size_t Size;\n};\n\n")
string(APPEND body "extern const TEmbeddedScript EmbeddedScripts[];\nextern const std::size_t EmbeddedScriptCount;\n\n")
string(APPEND body "const TEmbeddedScript EmbeddedScripts[] = {\n${table}};\n")
string(APPEND body "const std::size_t EmbeddedScriptCount = sizeof(EmbeddedScripts) / sizeof(EmbeddedScripts[0]);\n\n")
string(APPEND body "}  // namespace tarvo::web::generated\n")

# Rewrite only on change, so an unchanged script does not rebuild the library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${body}")
