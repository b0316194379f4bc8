// The files a search walks through, searched on a few threads while the
// walk goes on, their results handed back in the walk's order: the output
// is the one a single thread gives, entry by entry. The same threads read
// the listings of folders the walk is about to enter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_buf.hpp"
#include "tools/file_hits.hpp"
#include "tools/literal.hpp"
#include "tools/walk.hpp"

namespace tw {

// One entry of the walk that the search reports on, in the walk's order.
struct Walked {
    enum State { Waiting, Searching, Done };
    bool is_file = false; // a file to search, or a link to a directory not followed
    std::string path;
    FileHits hits;
    State state = Waiting;
    std::exception_ptr failure; // what ended its search, thrown again where it is taken
};

// A directory's listing read ahead by the searching threads.
struct ReadAhead {
    std::string dir;
    Listing listing;
    // Set by whoever reads it; the walk waits for Done without sleeping, as
    // a listing takes less time than waking a sleeping thread.
    std::atomic<Walked::State> state{Walked::Waiting};
    std::exception_ptr failure;
    // Reads the listing unless some thread has begun to; true if it did.
    bool claim_and_read();
};

class OrderedScan {
  public:
    // take gets each entry in the walk's order, on the thread that adds
    // them, and returns false when it wants no more.
    using Take = std::function<bool(const Walked &)>;

    // Files are searched for up to most hits each.
    OrderedScan(const Literal &literal, std::size_t most, Take take);
    // Stops the searching threads, dropping what was not taken.
    ~OrderedScan();
    OrderedScan(const OrderedScan &) = delete;
    OrderedScan &operator=(const OrderedScan &) = delete;

    // Adds the next entry of the walk (path is not used for a link). May
    // take what is done and wait while many entries are not. False once
    // take wanted no more: the walk can stop.
    bool add(bool is_file, const char *path);
    // Hands every entry not yet taken to take, waiting for their searches.
    void finish();

    // Has a free thread read dir's listing, before the walk gets there.
    std::shared_ptr<ReadAhead> read_ahead(const char *dir);
    // The listing read ahead: waits for it, or reads it now if no thread
    // has begun to.
    const Listing &listing(ReadAhead &ahead);

  private:
    void work();
    void search(Walked &entry, tw_buf *buffer);
    void hand_over();
    void take_done(std::unique_lock<std::mutex> &lock, std::size_t keep);
    void start_worker();

    const Literal &literal_;
    const std::size_t most_;
    Take take_;
    const std::size_t max_workers_;
    OwnedBuf buffer_; // the adding thread's, for the files it searches itself
    // Entries added and not yet handed to the workers: they go over a batch
    // at a time, so the threads meet at the lock once per batch.
    std::vector<Walked> batch_;

    std::mutex mutex_;
    std::condition_variable work_ready_, front_done_;
    std::deque<std::shared_ptr<ReadAhead>> to_read_; // the walk needs the first ones first
    std::deque<Walked> entries_; // added and not taken yet, in the walk's order
    std::size_t claimed_ = 0;    // entries_ before this index are being searched or done
    std::size_t idle_ = 0;       // workers waiting for a file
    std::atomic<std::size_t> offered_{0}; // counts the times work was added
    bool taking_ = true;         // take still wants entries
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace tw
