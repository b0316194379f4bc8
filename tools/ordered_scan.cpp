// Searching a walk's files on a small pool of threads. Workers start as the
// walk finds files and none is free, up to one per core and at most 8;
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
constexpr std::size_t batch_size = 32;
constexpr std::size_t claimed_at_once = 4;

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

bool ReadAhead::claim_and_read() {
    Walked::State expected = Walked::Waiting;
    if (!state.compare_exchange_strong(expected, Walked::Searching)) return false;
    try {
        read_listing(dir.c_str(), listing);
    } catch (...) {
        failure = std::current_exception();
    }
    state.store(Walked::Done, std::memory_order_release);
    return true;
}

void OrderedScan::work() {
    OwnedBuf buffer;
    std::unique_lock<std::mutex> lock(mutex_);
    Walked *mine[claimed_at_once];
    for (;;) {
        if (stopping_ || !taking_) return;
        // Listings first: the walk may be waiting for one.
        if (!to_read_.empty()) {
            std::shared_ptr<ReadAhead> ahead = std::move(to_read_.front());
            to_read_.pop_front();
            lock.unlock();
            ahead->claim_and_read();
            lock.lock();
            continue;
        }
        std::size_t held = 0;
        for (; claimed_ < entries_.size() && held < claimed_at_once; ++claimed_) {
            Walked &entry = entries_[claimed_];
            if (entry.state != Walked::Waiting) continue;
            entry.state = Walked::Searching;
            mine[held++] = &entry;
        }
        if (held == 0) {
            // More work comes soon while the walk goes on, sooner than a
            // sleeping thread wakes: look out for it a moment first.
            const std::size_t seen = offered_.load();
            lock.unlock();
            for (int turn = 0; turn < 200 && offered_.load() == seen; ++turn) std::this_thread::yield();
            lock.lock();
            if (offered_.load() != seen) continue;
            if (stopping_ || !taking_) return;
            ++idle_;
            work_ready_.wait(lock);
            --idle_;
            continue;
        }
        // Elements of a deque stay where they are while others come and go
        // at its ends, and nobody takes an entry before it is done.
        lock.unlock();
        for (std::size_t i = 0; i < held; ++i) search(*mine[i], buffer.get());
        lock.lock();
        for (std::size_t i = 0; i < held; ++i) mine[i]->state = Walked::Done;
        if (mine[0] == &entries_.front()) front_done_.notify_one();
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
    Walked &entry = batch_.emplace_back();
    entry.is_file = is_file;
    if (is_file) entry.path = path;
    else entry.state = Walked::Done;
    if (batch_.size() < batch_size) return true;
    hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    take_done(lock, held_results);
    return taking_;
}

void OrderedScan::hand_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!taking_) {
        batch_.clear();
        return;
    }
    std::size_t files = 0;
    for (Walked &entry : batch_) {
        files += entry.is_file;
        entries_.push_back(std::move(entry));
    }
    batch_.clear();
    ++offered_;
    if (idle_ > 0) work_ready_.notify_all();
    // One more worker for every few files, while none waits for work.
    for (std::size_t i = 0; i < files && idle_ == 0 && workers_.size() < max_workers_; i += claimed_at_once)
        start_worker();
}

std::shared_ptr<ReadAhead> OrderedScan::read_ahead(const char *dir) {
    auto ahead = std::make_shared<ReadAhead>();
    ahead->dir = dir;
    std::lock_guard<std::mutex> lock(mutex_);
    to_read_.push_back(ahead);
    ++offered_;
    if (idle_ > 0) work_ready_.notify_one();
    else if (workers_.size() < max_workers_) start_worker();
    return ahead;
}

const Listing &OrderedScan::listing(ReadAhead &ahead) {
    if (!ahead.claim_and_read())
        while (ahead.state.load(std::memory_order_acquire) != Walked::Done) std::this_thread::yield();
    if (ahead.failure) std::rethrow_exception(ahead.failure);
    return ahead.listing;
}

void OrderedScan::finish() {
    hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    take_done(lock, 0);
}

} // namespace tw
