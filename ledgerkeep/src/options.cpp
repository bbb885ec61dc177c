/*
 * Reads the recorder's private parameters into options_t, each falling back to the value of a
 * default-constructed options_t, rejects a queue budget below 1 MiB, and prints the settled values
 * to stdout.
 */
#include "ledgerkeep/options.h"

#include <common/node_runtime.h>
#include <ros/this_node.h>

#include <cstdio>

namespace ledgerkeep
{
bool read_options(const ros::NodeHandle& nh, options_t* opt)
{
  const options_t def;
  ParamReader params(nh);
  params.get("align_time", &opt->align_time, def.align_time)
      .get("boardctl", &opt->boardctl, def.boardctl)
      .get("queue_budget_mb", &opt->queue_budget_mb, def.queue_budget_mb);
  if (!params.ok())
  {
    return false;
  }
  // Rejects 0 and negative budgets; the message names the parameter as resolved under this node's
  // private namespace.
  if (opt->queue_budget_mb < 1)
  {
    fprintf(stderr, "%s error, parameter %s must be at least 1 (MiB), but it is %d\n",
            ros::this_node::getName().c_str(), nh.resolveName("queue_budget_mb").c_str(), opt->queue_budget_mb);
    return false;
  }
  return true;
}

void print_options(const options_t& opt)
{
  fprintf(stdout, "align_time      = %d\n", opt.align_time);
  fprintf(stdout, "boardctl        = %s\n", opt.boardctl.c_str());
  fprintf(stdout, "queue_budget_mb = %d\n", opt.queue_budget_mb);
}
}  // namespace ledgerkeep
