#include <cstdio>

int main() {
  std::puts("QuillMate");
  return 0;
}
