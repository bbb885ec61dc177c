// lidar_standin: see sensor_standins/lidar_standin.h.
#include "sensor_standins/lidar_standin.h"
#include "sensor_standins/standin.h"

int main(int argc, char** argv)
{
  return sensor_standins::standin_main(argc, argv, "lidar_standin", lidar_standin::read_options,
                                       lidar_standin::print_options, lidar_standin::run);
}
