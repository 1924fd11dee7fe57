// plexora-render: the render client (components/render_client.h), built
// beside the server so the phantomjs stand-in's launcher finds it there.
#include "components/render_client.h"

int main(int argc, char** argv) { return plexora::components::RunRenderClient(argc, argv); }
