// Status widgets: each widget with a refresh callback has a thread of its own
// that calls it, pausing between calls; readers copy texts under the
// widget's own short lock.
#include "host/widget.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/lock.hpp"
#include "platform/field.hpp"

namespace tw {
namespace {

// The pause between refreshes is taken in short steps so that a host being
// freed does not wait out a long interval.
constexpr uint32_t pause_step_ms = 50;

bool stop_requested(tw_widget_slot &slot) noexcept {
    MutexHold hold(slot.lock);
    return slot.stop != 0;
}

void pause_ms(uint32_t ms) noexcept {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

void *widget_thread(void *arg) {
    auto &slot = *static_cast<tw_widget_slot *>(arg);
    for (;;) {
        if (stop_requested(slot)) return nullptr;
        if (slot.refresh) slot.refresh(slot.host, slot.name, slot.user);
        if (slot.interval_ms == 0) return nullptr;
        for (uint32_t left = slot.interval_ms; left > 0;) {
            uint32_t step = left < pause_step_ms ? left : pause_step_ms;
            pause_ms(step);
            left -= step;
            if (left > 0 && stop_requested(slot)) return nullptr;
        }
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
