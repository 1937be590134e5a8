// SPDX-License-Identifier: Apache-2.0
// SocketWrapper carries one media (RTP) stream over one UDP socket.
//
// It sets the socket up from one Sock_param record (or adopts a socket the
// caller holds), sends one datagram per media buffer, and receives on a thread
// of its own that hands every datagram to the caller's callback in a fresh
// 4096-byte buffer whose integer slot holds the RTP sequence number. Objects
// are reference counted: create them with `new` and hold them in android::sp.
//
// A stream's life: setParam (the first call sets the socket up), then
// setRxCallBack with a callback to start receiving, writeSock or
// writeSockBatch to send, setRxCallBack without one to stop; the last strong
// reference going away stops reception and closes a socket the object made.
//
// Thread safety: no operation takes a lock. Set the parameters before starting
// reception; starts and stops of one object come from one thread at a time,
// and so do setEcn calls; writeSock and writeSockBatch may be called from
// several threads at once; a
// later setParam may run while the receive thread runs and other threads send;
// getStats may run at any time. The callback runs on the receive thread and
// must neither stop reception nor drop the last strong reference to the
// object.
#ifndef QUORIN_SOCKETWRAPPER_H
#define QUORIN_SOCKETWRAPPER_H

#include <media/stagefright/foundation/ABuffer.h>
#include <utils/RefBase.h>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#define QUORIN_SOCKETWRAPPER_API __attribute__((visibility("default")))

// The socket's configuration, passed by value. Field order and widths are part
// of the library's binary interface. Addresses are in network byte order (all
// 16 bytes for IPv6, the first 4 for IPv4); ports are in host byte order.
struct Sock_param {
  int32_t protocol_version;  // 0 = IPv4, 1 = IPv6; nothing else is allowed.
  int32_t sockfd;            // Socket to adopt; negative: create, bind and connect one.
  uint32_t dscp;             // Written shifted left by 2 as TOS / traffic class.
  uint32_t cos;              // Written unchanged as SO_PRIORITY.
  bool isBlock;              // false: the socket is switched to non-blocking mode.
  int32_t sendBufferSize;    // SO_SNDBUF; 0 keeps the system's size.
  int32_t recvBufferSize;    // SO_RCVBUF; 0 keeps the system's size.
  uint32_t network_id;       // Platform network for a created socket; 0 = none.
  char ifname[16];           // Interface for a created socket; "" = none. Wins over network_id.
  int32_t uid;               // Charged with the socket's traffic under `tag`.
  uint32_t tag;              // Traffic-accounting tag.
  uint8_t local_ip[16];      // Where a created socket is bound.
  uint16_t local_port;
  uint8_t peer_ip[16];     // Where the socket is connected.
  uint16_t peer_port;      // 0: not yet set; the next setParam is again a first set.
  uint32_t tx_queue_mark;  // SO_MARK with an interface binding, only when 0xC0000000.
};

// Called on the receive thread once for every datagram of 1 byte or more.
// `buffer` belongs to the receive thread for the duration of the call; take a
// strong reference of your own to keep it. The result is ignored.
typedef int (*RxCallBack)(void* cookie, const android::sp<android::ABuffer>& buffer);

// What the receive thread can record about each datagram in its buffer's
// meta() (setRxInfo). With any of it on, a datagram longer than the buffer
// also carries "rx-original-size" (int32): its full length.
enum : uint32_t {
  // meta "rx-time-ns" (int64): CLOCK_REALTIME ns at the kernel's receipt.
  RX_INFO_ARRIVAL_TIME = 1u << 0,
  // meta "rx-tos" (int32): the received TOS / traffic-class byte (DSCP << 2 | ECN).
  RX_INFO_TOS = 1u << 1,
  // meta "rx-source" (string, AMessage::findString): the sender's address and
  // port, "192.0.2.1:5004" or "[2001:db8::1]:5004"; "[fe80::1%2]:5004" for a
  // sender with a scope (the interface's index); an IPv4-mapped sender as
  // IPv4. Since 3.1.
  RX_INFO_SOURCE = 1u << 2,
};

// The object's figures, read by getStats. Counters run over the object's
// whole life and never go back; kernel_drops and the buffer sizes are read
// from the socket at the call.
struct Sock_stats {
  // The caller sets sizeof(Sock_stats); later versions only append fields.
  uint32_t size;
  // errno of the latest failed send, 0 if none.
  int32_t last_send_error;
  uint64_t sent_datagrams;
  uint64_t send_failures;
  uint64_t sent_bytes;
  // Over the object's life, all receive threads together.
  uint64_t received_datagrams;
  // As delivered: a truncated datagram counts its first 4096 bytes.
  uint64_t received_bytes;
  // Longer than the 4096-byte buffer: their tail was lost.
  uint64_t truncated_datagrams;
  // Dropped by the system for this socket (receive buffer full), with what
  // the sockets that earlier first sets replaced had dropped; -1 unknown.
  int64_t kernel_drops;
  // SO_RCVBUF as granted by the system; -1 without a socket.
  int32_t receive_buffer_bytes;
  // SO_SNDBUF as granted; -1 without a socket.
  int32_t send_buffer_bytes;
  // Appended in 3.1.
  // System calls that read one datagram or more, the receive thread's and readSock's.
  uint64_t receive_calls;
  // Reads that failed other than for want of a datagram, and the error reports
  // (an ICMP port unreachable, say) taken from the socket's error queue.
  // Asynchronous ICMP errors reach whichever call on the socket meets them
  // first: with the receive thread running, that is mostly its read.
  uint64_t receive_failures;
  // Datagrams whose control messages the system cut for want of room
  // (MSG_CTRUNC) while receive information was asked for.
  uint64_t control_truncated;
  // Reads that brought several datagrams in one coalesced packet (setRxGro).
  uint64_t coalesced_reads;
  // errno of the latest failed read or error report, 0 if none.
  int32_t last_receive_error;
  // Messages one read call of the receive thread takes while it runs (12; 1
  // with setRxGro in force, a message that may hold many datagrams); 0
  // otherwise.
  int32_t receive_batch;
};

class QUORIN_SOCKETWRAPPER_API SocketWrapper : public android::RefBase {
 public:
  // Opens the wake-up pipe. If it cannot (the process is out of
  // descriptors), the object takes the sticky error with that errno, as one
  // whose socket cannot be created does: setParam and setRxCallBack return
  // it, and the process carries on. Since 4.0; before, it exited (status 1).
  SocketWrapper();
  // Stops reception (REQUIRES: not on the receive thread), untags the socket
  // and closes it if the object created it; an adopted one stays open.
  ~SocketWrapper() override;

  SocketWrapper(const SocketWrapper&) = delete;
  SocketWrapper& operator=(const SocketWrapper&) = delete;

  // The first call (while the peer port is still 0) takes the whole record and
  // sets the socket up (REQUIRES: not receiving). Every later call applies
  // only a changed peer port (with the peer address, reconnecting the socket)
  // and a changed tag. Every failure is logged as well.
  //
  // Returns 0 when every step took, else a negated errno (since 4.0; before,
  // always 0):
  // - the sticky error's, once the object has one: a socket that could not be
  //   created or bound, a connect that failed (in this call or an earlier
  //   one), or a wake-up pipe the constructor could not open. From then on
  //   nothing is sent or received, for the object's whole life;
  // - otherwise that of the first step of this call that failed while the
  //   socket stays in use: an option the system refused (type of service,
  //   priority, interface, mark, buffer sizes), the traffic-accounting tag,
  //   the switch to non-blocking mode. The steps after it still ran.
  int setParam(Sock_param param);
  // REQUIRES: param != nullptr. Copies the record in force, with the
  // descriptor actually in use. Returns 0.
  int getParam(Sock_param* param);

  // With a callback: starts the receive thread (REQUIRES: not started).
  // Without: stops it and returns once it has ended (REQUIRES: not called
  // from the callback). Returns 0, the negated errno of a thread that could
  // not be started (reception then stays stopped and may be started again),
  // or, once the object has the sticky error, that error's negated errno,
  // for a start (whose thread leaves at once) and a stop alike. Since 4.0;
  // before, always 0.
  int setRxCallBack(void* cookie, RxCallBack rx_cb);

  // Sends the buffer's valid range as one datagram on the connected socket.
  // A send that a signal interrupts before anything left is made again.
  // Returns the bytes sent, a negated errno on failure, or, once the sticky
  // error is set, the valid length without sending anything.
  int writeSock(const android::sp<android::ABuffer>& buffer);

  // Sends each buffer's valid range as one datagram, in order, in as few system calls as the
  // system allows. Returns how many buffers from the front were sent (count when all were), or a
  // negated errno when the first could not be sent. Once the sticky error is set, sends nothing and
  // returns count, as writeSock does.
  int writeSockBatch(const android::sp<android::ABuffer>* buffers, size_t count);

  // Which receive information (RX_INFO_* bits) the receive thread records in
  // each buffer's meta(). Off by default; takes effect when reception starts
  // (a datagram queued before then may carry the time it was received).
  // Returns 0, -EINVAL for unknown bits, or -EBUSY while receiving.
  int setRxInfo(uint32_t mask);
  // Coalesced receive (UDP_GRO), for senders that segment their frames (UDP
  // GSO, writeSockBatch): the kernel then hands a frame over as one packet of
  // up to 64 KiB, which one read takes and the library cuts at the segment
  // size into separate 4096-byte buffers, each with its own sequence number,
  // counted as its own datagram, with the packet's arrival time, TOS and
  // sender. A datagram longer than 4096 bytes is truncated and counted as
  // such on its own; no datagram of a packet is lost to the read. Off by
  // default; takes effect when reception starts (frames queued before then
  // arrive as separate datagrams), and a start that does not ask for it
  // switches it off again. Memory: 64 KiB more while receiving. Since 3.1.
  // Returns 0, -EBUSY while receiving, or -ENOPROTOOPT where the kernel (or
  // an adopted socket) has no UDP_GRO.
  int setRxGro(bool on);
  // The ECN codepoint (0..3) sent in the low two bits of the TOS / traffic
  // class, beside the DSCP. Before the first set it is remembered; after it,
  // it is applied at once. Returns 0, -EINVAL above 3, or the negated errno
  // of a refused option (logged as the DSCP failure is).
  // REQUIRES: one caller at a time. An IPv6 socket gets two options, IPV6_TCLASS
  // and IP_TOS (for IPv4-mapped peers), and the library takes no lock: two
  // calls at once may leave them with different values.
  int setEcn(uint32_t ecn);
  // Copies the figures into *stats, as many bytes of them as stats->size
  // asks for, and sets stats->size to the bytes filled. Any thread, any
  // time, also while sends and the receive thread run (only a first set,
  // which callers make before anything else, may not run beside it).
  // Returns 0, or -EINVAL for a null pointer or a size below the first
  // version's.
  int getStats(Sock_stats* stats);

  // Kept for the binary interface: the steps that setParam and the receive
  // thread take. Callers have no need of them.

  // Creates (or adopts) and configures the socket from the record in force.
  // Called by the first setParam. Returns 0; failures are logged, and
  // setParam returns them.
  int setSock();
  // Creates a UDP socket bound to the local address. Returns its descriptor,
  // or -1 when it cannot be created or bound.
  int createSock();
  // Connects the socket to the peer. A failure is logged and sets the sticky
  // error.
  void setUdpConnect();
  // Logs an IPv4 or IPv6 address and port. Returns 0, or -1 for another family.
  int dumpAddr(struct sockaddr* addr);
  // The receive thread's start routine; `pSelf` is the SocketWrapper.
  static void* receiveThread(void* pSelf);
  // Receives one datagram into the buffer's valid range and shrinks the range
  // to it. Returns the datagram's length, or -1 when the receive fails.
  int readSock(int fd, const android::sp<android::ABuffer>& buffer);

 private:
  // The state that later capabilities need, and the library's helpers; defined
  // in the library's sources only.
  struct Impl;

  Sock_param mParam;
  RxCallBack mRxCb;
  void* mCookie;
  std::atomic<bool> m_bStarted;
  bool mSelfCreated;
  pthread_t mThread;
  int readPipe;
  int writePipe;
  std::atomic<int64_t> mSendDataUasage;
  std::atomic<int64_t> mrecvDataUasage;
  std::atomic<bool> mSockError;
  // 64 bits for getStats; the statistics line shows their low 32 bits, as
  // 32-bit counters would.
  std::atomic<uint64_t> writeCount;
  std::atomic<uint64_t> writeFail;
  std::atomic<uint32_t> receiveCount;
  // Everything beyond the members above, so that what is added from now on
  // leaves the object's size alone. Made by the constructor, freed by the
  // destructor.
  Impl* const mImpl;
};

// Callers compile against these layouts; any change to them is a break of the
// binary interface.
static_assert(sizeof(Sock_param) == 96, "Sock_param size");
static_assert(offsetof(Sock_param, protocol_version) == 0, "Sock_param layout");
static_assert(offsetof(Sock_param, sockfd) == 4, "Sock_param layout");
static_assert(offsetof(Sock_param, dscp) == 8, "Sock_param layout");
static_assert(offsetof(Sock_param, cos) == 12, "Sock_param layout");
static_assert(offsetof(Sock_param, isBlock) == 16, "Sock_param layout");
static_assert(offsetof(Sock_param, sendBufferSize) == 20, "Sock_param layout");
static_assert(offsetof(Sock_param, recvBufferSize) == 24, "Sock_param layout");
static_assert(offsetof(Sock_param, network_id) == 28, "Sock_param layout");
static_assert(offsetof(Sock_param, ifname) == 32, "Sock_param layout");
static_assert(offsetof(Sock_param, uid) == 48, "Sock_param layout");
static_assert(offsetof(Sock_param, tag) == 52, "Sock_param layout");
static_assert(offsetof(Sock_param, local_ip) == 56, "Sock_param layout");
static_assert(offsetof(Sock_param, local_port) == 72, "Sock_param layout");
static_assert(offsetof(Sock_param, peer_ip) == 74, "Sock_param layout");
static_assert(offsetof(Sock_param, peer_port) == 90, "Sock_param layout");
static_assert(offsetof(Sock_param, tx_queue_mark) == 92, "Sock_param layout");

// Callers compiled against 3.0 fill `size` with 72, against this version with
// 112; later versions only append, so these offsets hold for good.
static_assert(sizeof(Sock_stats) == 112, "Sock_stats size");
static_assert(offsetof(Sock_stats, last_send_error) == 4, "Sock_stats layout");
static_assert(offsetof(Sock_stats, sent_datagrams) == 8, "Sock_stats layout");
static_assert(offsetof(Sock_stats, truncated_datagrams) == 48, "Sock_stats layout");
static_assert(offsetof(Sock_stats, kernel_drops) == 56, "Sock_stats layout");
static_assert(offsetof(Sock_stats, receive_buffer_bytes) == 64, "Sock_stats layout");
static_assert(offsetof(Sock_stats, send_buffer_bytes) == 68, "Sock_stats layout");
static_assert(offsetof(Sock_stats, receive_calls) == 72, "Sock_stats layout");
static_assert(offsetof(Sock_stats, receive_failures) == 80, "Sock_stats layout");
static_assert(offsetof(Sock_stats, control_truncated) == 88, "Sock_stats layout");
static_assert(offsetof(Sock_stats, coalesced_reads) == 96, "Sock_stats layout");
static_assert(offsetof(Sock_stats, last_receive_error) == 104, "Sock_stats layout");
static_assert(offsetof(Sock_stats, receive_batch) == 108, "Sock_stats layout");

#endif  // QUORIN_SOCKETWRAPPER_H
