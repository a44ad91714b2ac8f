// fleet_view.h: the dashboard's fleet view as the page's query chooses it
// (GET /?q=web&order=name&page=2&task_host=web-01&task_state=done&
// tasks_before=t-90), read from the store a page at a time.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "dashboard.h"
#include "platform/error.h"
#include "store.h"

namespace vantu::server {

// Tasks the page lists at a time.
inline constexpr size_t kFleetViewTasks = 20;

// The page's hosts, tasks, counts and choices. A value the page does not
// know (an order, a state, a page that is not a number) is taken as not
// given; a tasks_before that is no task id starts from the newest.
[[nodiscard]] std::expected<DashboardView, Error> LoadFleetView(
    const Store& store, const std::multimap<std::string, std::string>& query,
    Clock::time_point now);

}  // namespace vantu::server
