// Prints the camera type names of `init --camera-type`, one a line in table
// order, for the bash completion of brenlow-cli (generated at build time so
// it lists what the program accepts).
#include <iostream>

#include "provisioning/camera_type.h"

int main() {
  for (const brenlow::CameraTypeRow& row : brenlow::kCameraTypes) std::cout << row.name << '\n';
  return 0;
}
