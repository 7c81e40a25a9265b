/*
 * Process entry; the exit code is whatever quorvane::run() returns.
 */
#include "run.h"

int main() {
  return quorvane::run();
}
