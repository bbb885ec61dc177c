// The generated types must carry exactly the names, sums and wire bytes that nodes built
// elsewhere expect: a peer with another sum is refused by the ROS client library.
#include <common/cam_sync_ros_msg.h>
#include <common/data_save_path_ros_srv.h>
#include <common/device_start_request_ros_srv.h>
#include <common/device_status_query_ros_srv.h>
#include <common/device_status_ros_msg.h>
#include <gtest/gtest.h>
#include <ros/serialization.h>

#include <string>
#include <vector>

namespace
{
// Sizes the buffer with serializationLength before serializing into it, so the result is exactly
// the bytes a peer receives, with no spare space at the end.
template <typename M>
std::vector<uint8_t> wire(const M& m)
{
  std::vector<uint8_t> buf(ros::serialization::serializationLength(m));
  ros::serialization::OStream out(buf.data(), static_cast<uint32_t>(buf.size()));
  ros::serialization::serialize(out, m);
  return buf;
}

// The sum comes from the generated message traits, so it is fixed when this test is compiled and
// does not depend on a running master.
template <typename M>
std::string md5()
{
  return ros::message_traits::MD5Sum<M>::value();
}

template <typename M>
std::string datatype()
{
  return ros::message_traits::DataType<M>::value();
}
}  // namespace

// For each message this checks the datatype name, the sum, that there is no Header field, and the
// full definition text.
TEST(Messages, DatatypesAndSums)
{
  EXPECT_EQ(datatype<common::device_status_ros_msg>(), "common/device_status_ros_msg");
  EXPECT_EQ(md5<common::device_status_ros_msg>(), "600ee27be57b3946201251b29e67f6c3");
  EXPECT_FALSE(ros::message_traits::HasHeader<common::device_status_ros_msg>::value);
  // The definition is compared character for character, comments and spacing included, because the
  // text is part of what the generated type carries.
  EXPECT_EQ(std::string(ros::message_traits::Definition<common::device_status_ros_msg>::value()),
            "int32   type       # device type\nint32   id         # device id\nint32   status     # device status\n");

  EXPECT_EQ(datatype<common::cam_sync_ros_msg>(), "common/cam_sync_ros_msg");
  EXPECT_EQ(md5<common::cam_sync_ros_msg>(), "7559184530e1d2a8a8b31b4d51811467");
  EXPECT_FALSE(ros::message_traits::HasHeader<common::cam_sync_ros_msg>::value);
  EXPECT_EQ(std::string(ros::message_traits::Definition<common::cam_sync_ros_msg>::value()),
            "int64   seq         # squeue number\n"
            "float64 systime     # second of operating system time from 1970-01-01 00:00:00\n"
            "float64 gpstime     # second of gps time from 1980-01-06 00:00:00\n");
}

// For each service, the service type, its Request type and its Response type are checked against
// one expected name and one expected sum.
TEST(Services, DatatypesAndSums)
{
  struct
  {
    // These are filled in order by brace initialisation: srv, req and res are read from the
    // traits, while name and sum are the expected values.
    std::string srv, req, res, name, sum;
  } cases[] = {
      {ros::service_traits::datatype<common::data_save_path_ros_srv>(),
       datatype<common::data_save_path_ros_srvRequest>(), datatype<common::data_save_path_ros_srvResponse>(),
       "common/data_save_path_ros_srv", "248dd93fa639aa15752f2e646781f30c"},
      {ros::service_traits::datatype<common::device_status_query_ros_srv>(),
       datatype<common::device_status_query_ros_srvRequest>(), datatype<common::device_status_query_ros_srvResponse>(),
       "common/device_status_query_ros_srv", "a7a391fca8ea2e0de3f28973a52a9eeb"},
      {ros::service_traits::datatype<common::device_start_request_ros_srv>(),
       datatype<common::device_start_request_ros_srvRequest>(),
       datatype<common::device_start_request_ros_srvResponse>(), "common/device_start_request_ros_srv",
       "09eb0d4d608047d7d5a073dc3e24a2df"},
  };
  for (const auto& c : cases)
  {
    // The request and response datatypes are the service name with "Request" or "Response"
    // appended.
    EXPECT_EQ(c.srv, c.name);
    EXPECT_EQ(c.req, c.name + "Request");
    EXPECT_EQ(c.res, c.name + "Response");
  }
  // In ROS, a service, its request and its response all report the service's sum, so all three are
  // compared with the same value.
  EXPECT_EQ(ros::service_traits::md5sum<common::data_save_path_ros_srv>(), cases[0].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::data_save_path_ros_srvRequest>(), cases[0].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::data_save_path_ros_srvResponse>(), cases[0].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_status_query_ros_srv>(), cases[1].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_status_query_ros_srvRequest>(), cases[1].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_status_query_ros_srvResponse>(), cases[1].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_start_request_ros_srv>(), cases[2].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_start_request_ros_srvRequest>(), cases[2].sum);
  EXPECT_EQ(ros::service_traits::md5sum<common::device_start_request_ros_srvResponse>(), cases[2].sum);
}

TEST(WireForm, StatusAndSavePath)
{
  common::device_status_ros_msg m;
  // There are three int32 fields of four bytes each, with no padding and no length prefix, giving
  // 12 bytes.
  EXPECT_EQ(wire(m), std::vector<uint8_t>(12, 0));  // a new message is all zeros
  m.type = 4;
  m.id = 0;
  m.status = 2;
  // Integers are little-endian, so type 4 is sent as 4, 0, 0, 0, and fields follow the order of
  // the definition.
  EXPECT_EQ(wire(m), (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  m.type = 6;
  m.id = -1;
  m.status = 1;
  // An id of -1 is two's complement, so all four of its bytes are 0xFF.
  EXPECT_EQ(wire(m), (std::vector<uint8_t>{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));

  common::data_save_path_ros_srvRequest req;
  // A string is sent as a uint32 length followed by its bytes, with no terminator, so an empty
  // name is just a zero length.
  EXPECT_EQ(wire(req), (std::vector<uint8_t>{0, 0, 0, 0}));
  req.name = "imu";
  // For "imu" the length is 3, followed by the three characters.
  EXPECT_EQ(wire(req), (std::vector<uint8_t>{3, 0, 0, 0, 0x69, 0x6D, 0x75}));
  common::data_save_path_ros_srvResponse res;
  res.path = "/d/2020";
  EXPECT_EQ(wire(res), (std::vector<uint8_t>{7, 0, 0, 0, '/', 'd', '/', '2', '0', '2', '0'}));
}

TEST(WireForm, CamSyncAndStatusServices)
{
  common::cam_sync_ros_msg c;
  // One int64 and two float64 fields make 8 + 8 + 8 = 24 bytes.
  EXPECT_EQ(wire(c), std::vector<uint8_t>(24, 0));
  c.seq = -2;
  c.systime = 1.0;
  c.gpstime = -2.0;
  // The eight bytes of seq -2 are the two's complement value, low byte first, and each double is
  // its eight IEEE 754 bytes, low byte first.
  EXPECT_EQ(wire(c), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                           0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  //
                                           0,    0,    0,    0,    0,    0,    0,    0xC0}));

  common::device_status_query_ros_srvRequest q;
  q.type = 5;
  q.id = 7;
  // Both request fields are int32 values, sent as type and then id.
  EXPECT_EQ(wire(q), (std::vector<uint8_t>{5, 0, 0, 0, 7, 0, 0, 0}));
  common::device_status_query_ros_srvResponse qr;
  qr.status = 2;
  // The response is serialized on its own, so it holds only the status field.
  EXPECT_EQ(wire(qr), (std::vector<uint8_t>{2, 0, 0, 0}));

  common::device_start_request_ros_srvRequest s;
  // The whole request is four bytes, and setting type alone changes them, so type is its only
  // field.
  EXPECT_EQ(wire(s), (std::vector<uint8_t>{0, 0, 0, 0}));
  s.type = 3;
  EXPECT_EQ(wire(s), (std::vector<uint8_t>{3, 0, 0, 0}));
}
