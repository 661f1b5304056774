// corvel-camera: a camera of a kit. It joins the best parent it hears (the
// recorder or a repeating camera), takes its address by DHCP and repeats
// the network for cameras further out. See README.md for its settings and
// commands.
#include "node/node.h"

int main(int argc, char** argv) {
  return corvel_app::runNode(corvel_app::Role::Camera, argc, argv);
}
