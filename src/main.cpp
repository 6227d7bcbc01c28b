// tulm: fits multilinear models to measured data by weighted least squares, as a script says.
#include <iostream>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tulm::driver::Run run(std::move(args), std::cout, std::cin);
  return run.exec();
}
