// SPDX-License-Identifier: GPL-2.0
/*
 * oam_line: a test stand-in for the DSL driver's OAM kernel module, for the
 * whole-system test on an emulated modem. It is no driver: there is no line,
 * and the module plays both the module and the far end of the line.
 *
 * - It takes NETLINK_USERSOCK port 0, as the driver's module does. Every
 *   message to port 0 arrives here as its raw 56 bytes.
 * - A registration record (header 0, tag 0) names the daemon's port. Records
 *   from any other port (the control client's commands) are passed on to the
 *   daemon unchanged, as the driver's module passes them.
 * - Cells from the daemon go "out on the line": each is kept, with its CRC-10
 *   checked. A loopback request on a channel set to answer comes back to the
 *   daemon as its answer after that channel's delay; on other channels it is
 *   lost.
 * - The far end sends loopback requests and AIS cells on command, and checks
 *   the daemon's answers byte for byte.
 * - An ATM device (interface 0) lets the daemon's PVC set-up run through the
 *   kernel's own ATM layer; its VCs are kept open and drop what is sent.
 *
 * /proc/oam_line steers it, one command per write:
 *   answer VPI VCI MS [N] answer requests on VPI/VCI after MS milliseconds,
 *                         all but the first N (default 0)
 *   drop VPI VCI          lose every request on VPI/VCI
 *   requests VPI VCI N MS far end: N end-to-end requests, one every MS ms
 *   ais VPI VCI N MS      far end: N end-to-end AIS cells, one every MS ms
 *   forget                forget the kept cells and the counts
 * Reading it gives the counts per channel, the PVC set-ups and every kept
 * cell in hex (bytes 0..51; the sender's pid in 52..55 is left out).
 */
#include <linux/atmdev.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netlink.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#define RECORD_SIZE 56
#define PAYLOAD 4
#define PAYLOAD_SIZE 48
#define CRC_HIGH 50
#define CRC_LOW 51
#define OAM_LOOPBACK 0x18
#define OAM_AIS 0x10
#define OAM_RDI 0x11
#define MAX_CHANNELS 8
#define MAX_KEPT 256
#define MAX_PVCS 16
#define MAX_REQUESTS 64

struct channel {
	u8 vpi;
	u16 vci;
	int answer_ms; /* < 0: requests are lost */
	unsigned int lose_first; /* requests lost before answering starts */
	/* the daemon's loopback requests */
	unsigned int requests_seen, requests_answered, requests_lost;
	/* the far end's requests and the daemon's answers to them */
	unsigned int far_sent, far_answered, far_exact;
	unsigned int ais_sent, rdi_seen;
	u8 far_request[MAX_REQUESTS][RECORD_SIZE];
};

struct kept_cell {
	u8 bytes[RECORD_SIZE];
	bool crc_ok;
};

struct pvc {
	short vpi;
	int vci;
	unsigned char aal;
	unsigned char tx_class, rx_class; /* traffic classes of the QoS set */
	unsigned int opens, closes;
};

/* One send to the daemon, or a series of them, due after a delay. */
struct line_event {
	struct delayed_work work;
	struct list_head node;
	struct channel *ch;
	u8 cell[RECORD_SIZE];
	u8 kind; /* 0 an answer, OAM_LOOPBACK a request series, OAM_AIS */
	unsigned int left, period_ms;
};

static DEFINE_MUTEX(lock);
static struct sock *nl_sock;
static u32 daemon_port;
static unsigned int registrations, relayed, not_relayed, from_daemon_other;
static struct channel channels[MAX_CHANNELS];
static unsigned int n_channels;
static struct kept_cell kept[MAX_KEPT];
static unsigned int n_kept, kept_dropped;
static struct pvc pvcs[MAX_PVCS];
static unsigned int n_pvcs;
static LIST_HEAD(events);
static bool stopping;
static struct atm_dev *atm_dev;

/*
 * The CRC-10 of I.610 (x^10 + x^9 + x^5 + x^4 + x + 1), bit by bit: the
 * remainder of the 48-byte payload, with the CRC field taken as zero.
 */
static u16 crc10(const u8 *rec)
{
	u16 r = 0;
	int i, bit;

	for (i = PAYLOAD; i < PAYLOAD + PAYLOAD_SIZE; i++) {
		u8 b = (i == CRC_HIGH || i == CRC_LOW) ? 0 : rec[i];

		for (bit = 7; bit >= 0; bit--) {
			r = (r << 1) | ((b >> bit) & 1);
			if (r & 0x400)
				r ^= 0x633;
		}
	}
	return r;
}

/* Its reserved bits clear and the CRC-10 as computed. */
static bool crc_ok(const u8 *rec)
{
	u16 got = ((rec[CRC_HIGH] & 3) << 8) | rec[CRC_LOW];

	return (rec[CRC_HIGH] & 0xfc) == 0 && got == crc10(rec);
}

static void seal(u8 *rec)
{
	u16 c = crc10(rec);

	rec[CRC_HIGH] = c >> 8;
	rec[CRC_LOW] = c & 0xff;
}

static u32 header_of(const u8 *rec)
{
	return (u32)rec[0] << 24 | (u32)rec[1] << 16 | (u32)rec[2] << 8 | rec[3];
}

static void put_header(u8 *rec, u8 vpi, u16 vci, u8 pti)
{
	u32 h = (u32)vpi << 20 | (u32)vci << 4 | (u32)(pti & 7) << 1;

	rec[0] = h >> 24;
	rec[1] = h >> 16;
	rec[2] = h >> 8;
	rec[3] = h;
}

static struct channel *channel_of(u8 vpi, u16 vci, bool create)
{
	unsigned int i;

	for (i = 0; i < n_channels; i++)
		if (channels[i].vpi == vpi && channels[i].vci == vci)
			return &channels[i];
	if (!create || n_channels == MAX_CHANNELS)
		return NULL;
	memset(&channels[n_channels], 0, sizeof(channels[0]));
	channels[n_channels].vpi = vpi;
	channels[n_channels].vci = vci;
	channels[n_channels].answer_ms = -1;
	return &channels[n_channels++];
}

/* Never blocks, as a driver's module: a full queue loses the record. */
static int to_daemon(const u8 *data, unsigned int len)
{
	struct sk_buff *skb;

	if (!daemon_port)
		return -ENOTCONN;
	skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb_put_data(skb, data, len);
	return netlink_unicast(nl_sock, skb, daemon_port, MSG_DONTWAIT);
}

static void event_run(struct work_struct *work)
{
	struct line_event *ev = container_of(to_delayed_work(work), struct line_event, work);
	struct channel *ch = ev->ch;
	bool again = false;

	mutex_lock(&lock);
	if (stopping) {
		mutex_unlock(&lock);
		return;
	}
	if (ev->kind == OAM_LOOPBACK) {
		unsigned int n = ch->far_sent;

		/* the tag counts the far end's requests from 1 */
		ev->cell[6] = (n + 1) >> 24;
		ev->cell[7] = (n + 1) >> 16;
		ev->cell[8] = (n + 1) >> 8;
		ev->cell[9] = n + 1;
		seal(ev->cell);
		if (n < MAX_REQUESTS)
			memcpy(ch->far_request[n], ev->cell, RECORD_SIZE);
		ch->far_sent++;
	} else if (ev->kind == OAM_AIS) {
		ch->ais_sent++;
	} else {
		ch->requests_answered++;
	}
	to_daemon(ev->cell, RECORD_SIZE);
	if (ev->kind != 0 && --ev->left > 0)
		again = true;
	if (again)
		schedule_delayed_work(&ev->work, msecs_to_jiffies(ev->period_ms));
	else
		list_del(&ev->node);
	mutex_unlock(&lock);
	if (!again)
		kfree(ev);
}

/* Called with the lock held. */
static int event_add(struct channel *ch, const u8 *cell, u8 kind, unsigned int count, unsigned int delay_ms,
		     unsigned int period_ms)
{
	struct line_event *ev;

	if (stopping)
		return -ESHUTDOWN;
	ev = kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev)
		return -ENOMEM;
	INIT_DELAYED_WORK(&ev->work, event_run);
	ev->ch = ch;
	memcpy(ev->cell, cell, RECORD_SIZE);
	ev->kind = kind;
	ev->left = count;
	ev->period_ms = period_ms;
	list_add_tail(&ev->node, &events);
	schedule_delayed_work(&ev->work, msecs_to_jiffies(delay_ms));
	return 0;
}

static void keep(const u8 *rec)
{
	if (n_kept == MAX_KEPT) {
		kept_dropped++;
		return;
	}
	memcpy(kept[n_kept].bytes, rec, RECORD_SIZE);
	kept[n_kept].crc_ok = crc_ok(rec);
	n_kept++;
}

/* The daemon's answer to the far end's request: the request as sent, byte 5
 * cleared, a fresh CRC-10 (the pid bytes are the daemon's). */
static void far_answer(struct channel *ch, const u8 *rec)
{
	u32 tag = (u32)rec[6] << 24 | (u32)rec[7] << 16 | (u32)rec[8] << 8 | rec[9];
	u8 want[RECORD_SIZE];

	ch->far_answered++;
	if (tag == 0 || tag > ch->far_sent || tag > MAX_REQUESTS)
		return;
	memcpy(want, ch->far_request[tag - 1], RECORD_SIZE);
	want[5] = 0;
	seal(want);
	if (memcmp(want, rec, CRC_LOW + 1) == 0)
		ch->far_exact++;
}

static void from_the_daemon(const u8 *rec)
{
	u32 h = header_of(rec);
	u8 vpi = (h >> 20) & 0xff;
	u16 vci = (h >> 4) & 0xffff;
	struct channel *ch;

	keep(rec);
	ch = channel_of(vpi, vci, true);
	if (!ch)
		return;
	if (rec[4] == OAM_RDI) {
		ch->rdi_seen++;
	} else if (rec[4] == OAM_LOOPBACK && (rec[5] & 1)) {
		u8 answer[RECORD_SIZE];

		ch->requests_seen++;
		if (ch->answer_ms < 0 || ch->requests_seen <= ch->lose_first) {
			ch->requests_lost++;
			return;
		}
		memcpy(answer, rec, RECORD_SIZE);
		answer[5] = 0;
		seal(answer);
		event_add(ch, answer, 0, 1, ch->answer_ms, 0);
	} else if (rec[4] == OAM_LOOPBACK) {
		far_answer(ch, rec);
	}
}

static bool is_registration(const u8 *rec)
{
	return header_of(rec) == 0 && rec[4] == OAM_LOOPBACK && rec[6] == 0 && rec[7] == 0 && rec[8] == 0 &&
	       rec[9] == 0;
}

static void nl_input(struct sk_buff *skb)
{
	u32 port = NETLINK_CB(skb).portid;

	mutex_lock(&lock);
	if (skb->len == RECORD_SIZE && is_registration(skb->data)) {
		daemon_port = port;
		registrations++;
	} else if (port == daemon_port && skb->len == RECORD_SIZE && header_of(skb->data) != 0) {
		from_the_daemon(skb->data);
	} else if (port == daemon_port) {
		from_daemon_other++;
	} else if (to_daemon(skb->data, skb->len) >= 0) {
		relayed++;
	} else {
		not_relayed++;
	}
	mutex_unlock(&lock);
}

static void far_cell(u8 *cell, u8 vpi, u16 vci, u8 type)
{
	memset(cell, 0, RECORD_SIZE);
	put_header(cell, vpi, vci, 5);
	cell[4] = type;
	if (type == OAM_LOOPBACK) {
		cell[5] = 1;
		memset(cell + 10, 0xff, 32);
		memset(cell + 42, 0x6a, 8);
	} else {
		memset(cell + 5, 0x6a, 45);
	}
	seal(cell);
}

static int command(char *line)
{
	unsigned int vpi, vci, n, ms;
	struct channel *ch;
	u8 cell[RECORD_SIZE];

	if (strcmp(line, "forget") == 0) {
		unsigned int i;

		n_kept = kept_dropped = 0;
		registrations = relayed = not_relayed = from_daemon_other = 0;
		n_pvcs = 0;
		for (i = 0; i < n_channels; i++) {
			int answer_ms = channels[i].answer_ms;
			unsigned int lose_first = channels[i].lose_first;
			u8 cvpi = channels[i].vpi;
			u16 cvci = channels[i].vci;

			memset(&channels[i], 0, sizeof(channels[i]));
			channels[i].vpi = cvpi;
			channels[i].vci = cvci;
			channels[i].answer_ms = answer_ms;
			channels[i].lose_first = lose_first;
		}
		return 0;
	}
	n = 0;
	if (sscanf(line, "answer %u %u %u %u", &vpi, &vci, &ms, &n) >= 3) {
		ch = channel_of(vpi, vci, true);
		if (!ch)
			return -ENOSPC;
		ch->answer_ms = ms;
		ch->lose_first = n;
		return 0;
	}
	if (sscanf(line, "drop %u %u", &vpi, &vci) == 2) {
		ch = channel_of(vpi, vci, true);
		if (!ch)
			return -ENOSPC;
		ch->answer_ms = -1;
		ch->lose_first = 0;
		return 0;
	}
	if (sscanf(line, "requests %u %u %u %u", &vpi, &vci, &n, &ms) == 4 && n > 0) {
		ch = channel_of(vpi, vci, true);
		if (!ch)
			return -ENOSPC;
		far_cell(cell, vpi, vci, OAM_LOOPBACK);
		return event_add(ch, cell, OAM_LOOPBACK, n, ms, ms);
	}
	if (sscanf(line, "ais %u %u %u %u", &vpi, &vci, &n, &ms) == 4 && n > 0) {
		ch = channel_of(vpi, vci, true);
		if (!ch)
			return -ENOSPC;
		far_cell(cell, vpi, vci, OAM_AIS);
		return event_add(ch, cell, OAM_AIS, n, 0, ms);
	}
	return -EINVAL;
}

static ssize_t ctl_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	char line[64];
	int err;

	if (len >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, len))
		return -EFAULT;
	line[len] = 0;
	if (len > 0 && line[len - 1] == '\n')
		line[len - 1] = 0;
	mutex_lock(&lock);
	err = command(line);
	mutex_unlock(&lock);
	return err ? err : len;
}

static int ctl_show(struct seq_file *m, void *v)
{
	unsigned int i, j;

	mutex_lock(&lock);
	seq_printf(m, "registrations %u, relayed %u, not relayed %u, other records from the daemon %u\n",
		   registrations, relayed, not_relayed, from_daemon_other);
	for (i = 0; i < n_channels; i++) {
		const struct channel *ch = &channels[i];

		seq_printf(m, "%u/%u: daemon's requests %u, answered %u, lost %u; far end's requests %u, answers %u, exact %u; AIS %u, RDI %u\n",
			   ch->vpi, ch->vci, ch->requests_seen, ch->requests_answered, ch->requests_lost, ch->far_sent,
			   ch->far_answered, ch->far_exact, ch->ais_sent, ch->rdi_seen);
	}
	for (i = 0; i < n_pvcs; i++)
		seq_printf(m, "pvc %d.%d.%d aal %u, traffic class tx %u rx %u: opened %u, closed %u\n", atm_dev->number,
			   pvcs[i].vpi, pvcs[i].vci, pvcs[i].aal, pvcs[i].tx_class, pvcs[i].rx_class, pvcs[i].opens,
			   pvcs[i].closes);
	for (i = 0; i < n_kept; i++) {
		seq_puts(m, "cell");
		for (j = 0; j <= CRC_LOW; j++)
			seq_printf(m, "%s%02x", (j == 4 || j == 6 || j == 10 || j == 42 || j == 50) ? " " : "",
				   kept[i].bytes[j]);
		seq_printf(m, " crc %s\n", kept[i].crc_ok ? "ok" : "BAD");
	}
	if (kept_dropped)
		seq_printf(m, "%u cells not kept\n", kept_dropped);
	mutex_unlock(&lock);
	return 0;
}

static int ctl_open(struct inode *inode, struct file *file)
{
	return single_open(file, ctl_show, NULL);
}

static const struct proc_ops ctl_ops = {
	.proc_open = ctl_open,
	.proc_read = seq_read,
	.proc_write = ctl_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* Called with the lock held. */
static struct pvc *pvc_of(struct atm_vcc *vcc)
{
	unsigned int i;

	for (i = 0; i < n_pvcs; i++)
		if (pvcs[i].vpi == vcc->vpi && pvcs[i].vci == vcc->vci)
			return &pvcs[i];
	if (n_pvcs == MAX_PVCS)
		return NULL;
	memset(&pvcs[n_pvcs], 0, sizeof(pvcs[0]));
	pvcs[n_pvcs].vpi = vcc->vpi;
	pvcs[n_pvcs].vci = vcc->vci;
	pvcs[n_pvcs].aal = vcc->qos.aal;
	pvcs[n_pvcs].tx_class = vcc->qos.txtp.traffic_class;
	pvcs[n_pvcs].rx_class = vcc->qos.rxtp.traffic_class;
	return &pvcs[n_pvcs++];
}

static int atm_open(struct atm_vcc *vcc)
{
	struct pvc *p;

	if (vcc->vpi == ATM_VPI_UNSPEC || vcc->vci == ATM_VCI_UNSPEC)
		return 0;
	mutex_lock(&lock);
	p = pvc_of(vcc);
	if (p)
		p->opens++;
	mutex_unlock(&lock);
	set_bit(ATM_VF_ADDR, &vcc->flags);
	set_bit(ATM_VF_READY, &vcc->flags);
	return 0;
}

static void atm_close(struct atm_vcc *vcc)
{
	struct pvc *p;

	mutex_lock(&lock);
	p = pvc_of(vcc);
	if (p)
		p->closes++;
	mutex_unlock(&lock);
	clear_bit(ATM_VF_READY, &vcc->flags);
	clear_bit(ATM_VF_ADDR, &vcc->flags);
}

/* Nothing is sent on a PVC in the test: a cell handed down is dropped. */
static int atm_send(struct atm_vcc *vcc, struct sk_buff *skb)
{
	if (vcc->pop)
		vcc->pop(vcc, skb);
	else
		dev_kfree_skb_any(skb);
	atomic_inc(&vcc->stats->tx);
	return 0;
}

static const struct atmdev_ops atm_ops = {
	.open = atm_open,
	.close = atm_close,
	.send = atm_send,
	.owner = THIS_MODULE,
};

static int __init oam_line_init(void)
{
	struct netlink_kernel_cfg cfg = { .input = nl_input };

	nl_sock = netlink_kernel_create(&init_net, NETLINK_USERSOCK, &cfg);
	if (!nl_sock) {
		pr_err("oam_line: cannot take NETLINK_USERSOCK port 0\n");
		return -EBUSY;
	}
	atm_dev = atm_dev_register("oam_line", NULL, &atm_ops, -1, NULL);
	if (!atm_dev) {
		netlink_kernel_release(nl_sock);
		return -ENODEV;
	}
	atm_dev->ci_range.vpi_bits = 8;
	atm_dev->ci_range.vci_bits = 16;
	if (!proc_create("oam_line", 0600, NULL, &ctl_ops)) {
		atm_dev_deregister(atm_dev);
		netlink_kernel_release(nl_sock);
		return -ENOMEM;
	}
	return 0;
}

static void __exit oam_line_exit(void)
{
	struct line_event *ev, *next;

	remove_proc_entry("oam_line", NULL);
	/*
	 * From here on no event is added, none reschedules or frees itself and
	 * none sends, so the list is this function's alone.
	 */
	mutex_lock(&lock);
	stopping = true;
	mutex_unlock(&lock);
	netlink_kernel_release(nl_sock);
	list_for_each_entry_safe(ev, next, &events, node) {
		cancel_delayed_work_sync(&ev->work);
		list_del(&ev->node);
		kfree(ev);
	}
	atm_dev_deregister(atm_dev);
}

module_init(oam_line_init);
module_exit(oam_line_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test stand-in for a DSL driver's OAM module: netlink port 0, a simulated line and far end");
