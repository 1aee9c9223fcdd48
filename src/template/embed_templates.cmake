# Writes OUT, a C++ source holding every file of FILES (comma-separated paths) as a TextFile
# named by its file name, returned by NAMESPACE::templateFiles() as HEADER declares it, so the
# binary reads no file at run time.
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(n 0)
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${n}[] = {${bytes}};\n")
  string(APPEND entries "    templating::TextFile{\"${name}\", {kFile${n}, sizeof kFile${n}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the templates folder; do not edit.
#include \"${HEADER}\"

#include <array>

namespace ${NAMESPACE} {

namespace {
${arrays}
constexpr std::array<templating::TextFile, ${n}> kFiles{
${entries}};
}  // namespace

std::span<const templating::TextFile> templateFiles() { return kFiles; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
