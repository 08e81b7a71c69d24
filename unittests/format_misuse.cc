// Compiled, not run: each FORMAT_CASE other than 0 is a report whose format
// text does not fit its operands and must not compile (see CMakeLists.txt);
// case 0 is the well-formed control.

#include "harness/harness.h"

void report(harness::CheckContext& t) {
#if FORMAT_CASE == 0
  t.Errorf("want %f, got %d and %v", 1.0, 2, "three");
  t.Error("plain", 1.5, 2);
#elif FORMAT_CASE == 1
  t.Errorf("want %d", 1.5);  // a double for %d
#elif FORMAT_CASE == 2
  t.Errorf("want %f", 2);  // an integer for %f
#elif FORMAT_CASE == 3
  t.Errorf("want %f, got %f", 1.0);  // too few operands
#elif FORMAT_CASE == 4
  t.Errorf("want %f", 1.0, 2.0);  // too many operands
#elif FORMAT_CASE == 5
  t.Errorf("want %s", "text");  // no such placeholder
#elif FORMAT_CASE == 6
  t.Errorf("want %", 1);  // a lone %
#elif FORMAT_CASE == 7
  const char* runtime = "%d";
  t.Errorf(runtime, 1);  // not a constant format text
#elif FORMAT_CASE == 8
  t.Error("pointer", &t);  // no operand form for a pointer (not even bool)
#elif FORMAT_CASE == 9
  t.Error("null", nullptr);  // nor for a null pointer constant
#elif FORMAT_CASE == 10
  t.Errorf("want %d", 'c');  // a char is not an integer operand
#endif
}
