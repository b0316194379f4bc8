// Searching a walk's files on a small pool of threads. Workers start as the
// walk finds files and none is free, up to a few per core the machine has;
// the adding thread takes results from the front as they are done, searches
// the front file itself when no worker has it yet, and waits once too many
// results are held, so memory stays bounded on any tree and a search that
// reached its hit limit stops soon after.
#include "tools/ordered_scan.hpp"

#include <algorithm>
#include <system_error>

namespace tw {
namespace {

constexpr std::size_t most_threads = 8; // beyond this, reading from the page cache gains little
constexpr std::size_t held_results = 512;

std::size_t workers_for_this_machine() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::min(cores == 0 ? 1 : cores, most_threads);
}

} // namespace

OrderedScan::OrderedScan(const Literal &literal, std::size_t most, Take take)
    : literal_(literal), most_(most), take_(std::move(take)), max_workers_(workers_for_this_machine()) {}

OrderedScan::~OrderedScan() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &worker : workers_) worker.join();
}

void OrderedScan::search(Walked &entry, tw_buf *buffer) {
    try {
        search_file(entry.path.c_str(), literal_, most_, buffer, entry.hits);
    } catch (...) {
        entry.failure = std::current_exception();
    }
}

void OrderedScan::work() {
    OwnedBuf buffer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (claimed_ < entries_.size() && entries_[claimed_].state != Walked::Waiting) ++claimed_;
        if (stopping_ || !taking_) return;
        if (claimed_ == entries_.size()) {
            ++idle_;
            work_ready_.wait(lock);
            --idle_;
            continue;
        }
        // Elements of a deque stay where they are while others come and go
        // at its ends, and nobody takes an entry before it is done.
        Walked &entry = entries_[claimed_++];
        entry.state = Walked::Searching;
        lock.unlock();
        search(entry, buffer.get());
        lock.lock();
        entry.state = Walked::Done;
        if (&entry == &entries_.front()) front_done_.notify_one();
    }
}

void OrderedScan::start_worker() {
    try {
        workers_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
        // No more threads to be had: the adding thread searches what is left.
    }
}

void OrderedScan::take_done(std::unique_lock<std::mutex> &lock, std::size_t keep) {
    while (taking_ && !entries_.empty()) {
        Walked &front = entries_.front();
        if (front.state == Walked::Waiting) {
            if (entries_.size() <= keep) return;
            front.state = Walked::Searching;
            lock.unlock();
            search(front, buffer_.get());
            lock.lock();
            front.state = Walked::Done;
        } else if (front.state == Walked::Searching) {
            if (entries_.size() <= keep) return;
            front_done_.wait(lock);
            continue;
        }
        if (front.failure) std::rethrow_exception(front.failure);
        lock.unlock();
        const bool more = take_(front);
        lock.lock();
        entries_.pop_front();
        if (claimed_ > 0) --claimed_;
        if (!more) {
            taking_ = false;
            work_ready_.notify_all();
        }
    }
}

bool OrderedScan::add(bool is_file, const char *path) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!taking_) return false;
    Walked &entry = entries_.emplace_back();
    entry.is_file = is_file;
    if (is_file) {
        entry.path = path;
        if (idle_ > 0) work_ready_.notify_one();
        else if (workers_.size() < max_workers_) start_worker();
    } else {
        entry.state = Walked::Done;
    }
    take_done(lock, held_results);
    return taking_;
}

void OrderedScan::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    take_done(lock, 0);
}

} // namespace tw
