// image_standin: see sensor_standins/image_standin.h.
#include "sensor_standins/image_standin.h"
#include "sensor_standins/standin.h"

int main(int argc, char** argv)
{
  return sensor_standins::standin_main(argc, argv, "image_standin", image_standin::read_options,
                                       image_standin::print_options, image_standin::run);
}
