# Writes INPUT as a byte array wrapped in a std::string_view named NAMESPACE::IDENT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr char data[] = {\n${bytes}'\\0'};\n}\nextern const std::string_view ${IDENT};\nconst std::string_view ${IDENT}{data, ${size}};\n}\n")
