// The C caller of header_in_c.c, compiled as C++: the header must serve a
// C++ caller through the same lines.
#include "header_in_c.c"
