// The camera node program: one LensDriver per process, its image topic "/camNN/image_raw" (with
// "/camNN/camera_info") through image_transport, the camera information from camera_info_manager,
// kept alive until SIGINT or SIGTERM.
#ifndef LENS_DRIVER_CAMERA_NODE_H
#define LENS_DRIVER_CAMERA_NODE_H

#include <ros/node_handle.h>

#include <string>

namespace camera_node
{
// The node's private parameters (the driver reads its own through the same handle).
struct options_t
{
  std::string serial_number;       // the camera's serial number (required)
  bool hardware_trigger = true;    // true: one frame per pulse on line 0; false: free run
  int height = 1200;               // pixels of the camera's region
  int width = 1920;                // pixels
  int step = 0;                    // bytes per image row, at least 3 x width; 0 means 3 x width
  int offset_x = 0;                // pixels, the region's left edge on the sensor
  int offset_y = 0;                // pixels, its top edge
  std::string frame_id = "cam00";  // "cam00" to "cam03": the image topic and the recorder's frame id
  std::string camera_info_url;     // camera_info_manager URL; empty: uncalibrated, with the geometry
};

// Reads the parameters of nh into *opt. False, with a line on standard error, when one has the
// wrong type or a value the node cannot run with.
bool read_options(const ros::NodeHandle& nh, options_t* opt);
void print_options(const options_t& opt);

// Runs the camera until a stop. The exit status: 0 after a stop, 1 when the camera cannot be set
// up (the reason is on standard error, what was opened is released). A camera whose image topic
// another camera node on the same master publishes already is refused before anything is opened:
//   "<node> error, frame_id "<frame_id>": the image topic <topic> is already published by camera
//    node <holder>; each camera needs a frame_id of its own"
// with status 1.
int run(const ros::NodeHandle& nh, const options_t& opt);
}  // namespace camera_node

#endif  // LENS_DRIVER_CAMERA_NODE_H
