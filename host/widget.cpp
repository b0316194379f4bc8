// Status widgets: each widget with a refresh callback has a thread of its own
// that calls it, pausing between calls until the host is freed; readers copy
// texts under the widget's own short lock.
#include "host/widget.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>

#include "host/lock.hpp"
#include "platform/field.hpp"

namespace tw {
namespace {

// Widget threads sleep on one condition that freeing a host signals, so a
// host being freed waits for running refresh calls, never for a pause.
std::mutex pause_lock;
std::condition_variable pause_ended;

bool stop_requested(tw_widget_slot &slot) noexcept {
    MutexHold hold(slot.lock);
    return slot.stop != 0;
}

// Sleeps ms milliseconds or until the widget is stopped; true when stopped.
bool pause_or_stop(tw_widget_slot &slot, uint32_t ms) noexcept {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(pause_lock);
    return pause_ended.wait_until(hold, until, [&] { return stop_requested(slot); });
}

void *widget_thread(void *arg) {
    auto &slot = *static_cast<tw_widget_slot *>(arg);
    for (;;) {
        if (stop_requested(slot)) return nullptr;
        if (slot.refresh) slot.refresh(slot.host, slot.name, slot.user);
        if (slot.interval_ms == 0 || pause_or_stop(slot, slot.interval_ms)) return nullptr;
    }
}

// Refresh threads look widgets up while the front-end may still add some: a
// slot is filled before the count that publishes it is raised.
size_t published_widgets(const tw_host *host) noexcept {
    return std::atomic_ref<size_t>(const_cast<size_t &>(host->widget_count)).load(std::memory_order_acquire);
}

void publish_widgets(tw_host *host, size_t count) noexcept {
    std::atomic_ref<size_t>(host->widget_count).store(count, std::memory_order_release);
}

tw_widget_slot *find_widget(tw_host *host, const char *name) noexcept {
    for (size_t i = 0, n = published_widgets(host); i < n; ++i)
        if (std::strcmp(host->widgets[i].name, name) == 0) return &host->widgets[i];
    return nullptr;
}

} // namespace

// A refresh callback may set the text of any widget of its host, so every
// thread is joined before the first widget lock is destroyed.
void stop_widgets(tw_host &host) noexcept {
    for (size_t i = 0; i < host.widget_count; ++i) {
        tw_widget_slot &slot = host.widgets[i];
        if (!slot.running) continue;
        {
            MutexHold hold(slot.lock);
            slot.stop = 1;
        }
        {
            std::lock_guard<std::mutex> hold(pause_lock);
            pause_ended.notify_all();
        }
        pthread_join(slot.thread, nullptr);
        slot.running = 0;
    }
    for (size_t i = 0; i < host.widget_count; ++i) pthread_mutex_destroy(&host.widgets[i].lock);
}

} // namespace tw

extern "C" TW_API size_t tw_host_widget_count(const tw_host *host) noexcept {
    return host ? tw::published_widgets(host) : 0;
}

extern "C" TW_API int tw_host_add_widget(tw_host *host, const tw_widget *widget) noexcept {
    if (!host || !widget || !widget->name) return -1;
    if (host->widget_count >= TW_HOST_MAX_WIDGETS || tw::find_widget(host, widget->name)) return -1;
    tw_widget_slot &slot = host->widgets[host->widget_count];
    slot.host = host;
    tw::copy_field(slot.name, widget->name);
    slot.refresh = widget->refresh;
    slot.extra = widget->extra;
    slot.user = widget->user;
    slot.interval_ms = widget->interval_ms;
    slot.stop = 0;
    slot.running = 0;
    pthread_mutex_init(&slot.lock, nullptr);
    tw::copy_field(slot.text, "starting...");
    tw::publish_widgets(host, host->widget_count + 1);
    if (!slot.refresh) return 0;
    if (pthread_create(&slot.thread, nullptr, tw::widget_thread, &slot) != 0) {
        tw::publish_widgets(host, host->widget_count - 1);
        pthread_mutex_destroy(&slot.lock);
        return -1;
    }
    slot.running = 1;
    return 0;
}

extern "C" TW_API int tw_host_widget_text(tw_host *host, const char *name, const char *text) noexcept {
    if (!host || !name || !text) return -1;
    tw_widget_slot *slot = tw::find_widget(host, name);
    if (!slot) return -1;
    tw::MutexHold hold(slot->lock);
    tw::copy_field(slot->text, text);
    return 0;
}

extern "C" TW_API size_t tw_host_widget_snapshot(tw_host *host, char *out, size_t size) noexcept {
    if (!host || !out || size == 0) return 0;
    out[0] = '\0';
    size_t written = 0;
    for (size_t i = 0, count = tw::published_widgets(host); i < count; ++i) {
        tw_widget_slot &slot = host->widgets[i];
        size_t space = size - written;
        int n;
        {
            tw::MutexHold hold(slot.lock);
            n = std::snprintf(out + written, space, "%s: %s\n", slot.name, slot.text);
        }
        if (n < 0 || static_cast<size_t>(n) >= space) break;
        written += static_cast<size_t>(n);
    }
    return written;
}
