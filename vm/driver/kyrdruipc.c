// SPDX-License-Identifier: GPL-2.0-only
/*
 * "/dev/kyrdruipc" in a guest: the host IPC device over an inter-VM shared
 * memory device with doorbells. Each open takes a connection slot of the
 * shared memory (lib/wire/doorbell_wire.h); its requests go to the host process
 * through the slot's request page and a doorbell, and come back with the
 * host's interrupt. The channel class is answered here; mmap hands out the
 * slot's region. The host is untrusted: each of its words is read once and
 * range-checked, and a host that stops answering ends the request in an
 * error instead of hanging the caller.
 */
#include <linux/atomic.h>
#include <linux/bitmap.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "lib/wire/device_wire.h"
#include "lib/wire/doorbell_wire.h"

#define DRV_NAME "kyrdruipc"

/* BAR0's registers. */
#define IVSHMEM_IV_POSITION 8
#define IVSHMEM_DOORBELL 12

static unsigned int host_peer = DRU_VM_HOST_PEER;
module_param(host_peer, uint, 0444);
MODULE_PARM_DESC(host_peer,
		 "the host process's peer ID on the device's server");

/*
 * What GET_CID answers, as the user-space device's setting does: 0 answers
 * the class asked for, 2 or 3 that class whatever is asked.
 */
static int channel_class;
module_param(channel_class, int, 0644);
MODULE_PARM_DESC(channel_class,
		 "the channel class GET_CID answers (0: the one asked for)");

static unsigned int host_timeout_ms = 10000;
module_param(host_timeout_ms, uint, 0644);
MODULE_PARM_DESC(host_timeout_ms,
		 "how long a request waits for the host before it fails");

struct kyrdruipc_dev {
	struct pci_dev *pdev;
	void __iomem *regs;
	void *control; /* the control block of request pages */
	phys_addr_t shm; /* BAR2's start */
	wait_queue_head_t answered;
	struct mutex slots_lock; /* which slots are taken */
	/* A bit per taken slot. */
	DECLARE_BITMAP(slots, DRU_VM_MAX_CONNECTIONS);
};

static struct kyrdruipc_dev *the_dev;

struct kyrdruipc_conn {
	struct kyrdruipc_dev *dev;
	unsigned int slot;
	struct mutex lock; /* one request at a time: the page holds one */
	u32 seq; /* the last seq posted */
	u32 map_size; /* 0 until the connection's OPEN */
	bool broken; /* a request went unanswered: the page is the host's */
};

static struct dru_vm_request *conn_page(struct kyrdruipc_conn *conn)
{
	return conn->dev->control + DRU_VM_REQUEST_OFFSET(conn->slot);
}

/* The host's answer to the request posted as seq has come. */
static bool answered(struct kyrdruipc_conn *conn, u32 seq)
{
	/* Pairs with the host's release store of done: the answer first. */
	return smp_load_acquire(&conn_page(conn)->done) == seq;
}

/* Posts code and value as the next request and rings the host. */
static u32 post_request(struct kyrdruipc_conn *conn, u32 code, s32 value)
{
	struct dru_vm_request *page = conn_page(conn);
	u32 seq = conn->seq + 1;

	if (seq == 0)
		seq = 1;
	WRITE_ONCE(page->code, code);
	WRITE_ONCE(page->value, value);
	/* Pairs with the host's acquire load of seq: code and value first. */
	smp_store_release(&page->seq, seq);
	conn->seq = seq;
	/*
	 * Ordered after the stores above: an x86 store to device memory does
	 * not pass earlier stores.
	 */
	writel((host_peer << 16) | DRU_VM_VECTOR,
	       conn->dev->regs + IVSHMEM_DOORBELL);
	return seq;
}

/*
 * The host's answer, each word read once. A failure (rc -1) passes on the
 * errno the host names only when it is one user space knows (1 to
 * EHWPOISON, the last of the generic table): the kernel's own codes from
 * 512 up would restart the call or reach the caller as no errno at all.
 * Any other status, and a count beyond most, is -EPROTO.
 */
static int take_answer(struct kyrdruipc_conn *conn, s32 most, s32 *result)
{
	struct dru_vm_request *page = conn_page(conn);
	s32 rc = READ_ONCE(page->rc);
	s32 err = READ_ONCE(page->err);
	s32 res = READ_ONCE(page->result);

	if (rc == -1)
		return err >= 1 && err <= EHWPOISON ? -err : -EPROTO;
	if (rc != 0 || res < 0 || res > most)
		return -EPROTO;
	*result = res;
	return 0;
}

/*
 * One request through the page, under conn->lock: posted, then slept on
 * until the host answers, a signal comes or the host's time is up. Either of
 * the last two leaves the page to the host, so the connection fails from
 * then on.
 */
static int do_request(struct kyrdruipc_conn *conn, u32 code, s32 value,
		      s32 most, s32 *result)
{
	long timeout = msecs_to_jiffies(host_timeout_ms);
	long left;
	u32 seq;

	if (conn->broken)
		return -EPIPE;
	seq = post_request(conn, code, value);
	left = wait_event_interruptible_timeout(conn->dev->answered,
						answered(conn, seq), timeout);
	if (left > 0)
		return take_answer(conn, most, result);
	conn->broken = true;
	if (left < 0)
		return -EINTR;
	dev_warn(&conn->dev->pdev->dev,
		 "slot %u: the host did not answer request %#x\n", conn->slot,
		 code);
	return -ETIMEDOUT;
}

static irqreturn_t kyrdruipc_interrupt(int irq, void *data)
{
	struct kyrdruipc_dev *dev = data;

	wake_up_all(&dev->answered);
	return IRQ_HANDLED;
}

/*
 * A free slot whose page the host has answered: a page left unanswered by
 * an earlier connection is still the host's.
 */
static int take_slot(struct kyrdruipc_dev *dev, struct kyrdruipc_conn *conn)
{
	struct dru_vm_request *page;
	unsigned int i;
	u32 seq;

	mutex_lock(&dev->slots_lock);
	for (i = 0; i < DRU_VM_MAX_CONNECTIONS; i++) {
		page = dev->control + DRU_VM_REQUEST_OFFSET(i);
		seq = READ_ONCE(page->seq);
		if (test_bit(i, dev->slots))
			continue;
		/* Pairs with the host's release store of done, as answered(). */
		if (smp_load_acquire(&page->done) != seq)
			continue;
		set_bit(i, dev->slots);
		mutex_unlock(&dev->slots_lock);
		conn->slot = i;
		conn->seq = seq;
		return 0;
	}
	mutex_unlock(&dev->slots_lock);
	return -EBUSY;
}

static int kyrdruipc_open(struct inode *inode, struct file *file)
{
	struct kyrdruipc_conn *conn;
	int ret;

	if (!the_dev)
		return -ENODEV;
	conn = kzalloc(sizeof(*conn), GFP_KERNEL);
	if (!conn)
		return -ENOMEM;
	conn->dev = the_dev;
	mutex_init(&conn->lock);
	ret = take_slot(the_dev, conn);
	if (ret) {
		kfree(conn);
		return ret;
	}
	file->private_data = conn;
	return 0;
}

static int kyrdruipc_release(struct inode *inode, struct file *file)
{
	struct kyrdruipc_conn *conn = file->private_data;
	struct kyrdruipc_dev *dev = conn->dev;
	s32 ignored;

	if (conn->map_size)
		do_request(conn, DRU_VM_CLOSE, 0, 0, &ignored);
	mutex_lock(&dev->slots_lock);
	clear_bit(conn->slot, dev->slots);
	mutex_unlock(&dev->slots_lock);
	kfree(conn);
	return 0;
}

/*
 * The region of the connection's slot, sized by the caller once: the host
 * hears of the connection (OPEN) with that size.
 */
static int kyrdruipc_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kyrdruipc_conn *conn = file->private_data;
	unsigned long size = vma->vm_end - vma->vm_start;
	phys_addr_t region = conn->dev->shm + DRU_VM_REGION_OFFSET(conn->slot);
	s32 ignored;
	int ret;

	if (vma->vm_pgoff != 0 || size == 0 || size > DRU_VM_REGION_SIZE)
		return -EINVAL;
	mutex_lock(&conn->lock);
	if (conn->map_size)
		ret = -EINVAL;
	else
		ret = do_request(conn, DRU_VM_OPEN, size, 0, &ignored);
	if (!ret)
		conn->map_size = size;
	mutex_unlock(&conn->lock);
	if (ret)
		return ret;
	return remap_pfn_range(vma, vma->vm_start, region >> PAGE_SHIFT, size,
			       vma->vm_page_prot);
}

static int get_cid(int __user *arg)
{
	int asked;
	int answer = channel_class;

	if (get_user(asked, arg))
		return -EFAULT;
	if (answer != kHstClassSmall && answer != kHstClassLarge)
		answer = asked == kHstCidAskGroup2 ? kHstClassLarge :
						     kHstClassSmall;
	return put_user(answer, arg);
}

/*
 * SEND and RECV: the byte count goes each way through *arg; the host's may
 * not exceed the region.
 */
static int transfer(struct kyrdruipc_conn *conn, u32 code, int __user *arg)
{
	int n;
	s32 done;
	int ret;

	if (get_user(n, arg))
		return -EFAULT;
	ret = do_request(conn, code, n, conn->map_size, &done);
	return ret ? ret : put_user(done, arg);
}

static int get_peer(struct kyrdruipc_conn *conn, void __user *arg)
{
	struct dru_vm_peer view;
	s32 ignored;
	int ret = do_request(conn, DRU_VM_PEER, 0, 0, &ignored);

	if (ret)
		return ret;
	/* Copied once out of the page: the host may write it meanwhile. */
	memcpy(&view, (void *)conn_page(conn) + DRU_VM_PEER_OFFSET,
	       sizeof(view));
	return copy_to_user(arg, &view, sizeof(view)) ? -EFAULT : 0;
}

/* A request the table names, or the driver's own DRU_VM_IOCTL_PEER. */
static long locked_ioctl(struct kyrdruipc_conn *conn, enum HstRequest kind,
			 unsigned int cmd, void __user *arg)
{
	s32 ignored;

	if (!conn->map_size)
		return -ENXIO;
	if (cmd == DRU_VM_IOCTL_PEER)
		return get_peer(conn, arg);
	if (kind == HST_REQUEST_NONE)
		return -ENOTTY;
	/* A request that carries a value carries its byte count both ways. */
	if (kHstRequests[kind].size)
		return transfer(conn, cmd, arg);
	return do_request(conn, cmd, 0, 0, &ignored);
}

static long kyrdruipc_ioctl(struct file *file, unsigned int cmd,
			    unsigned long arg)
{
	struct kyrdruipc_conn *conn = file->private_data;
	enum HstRequest kind = hstRequestOf(cmd);
	long ret;

	/* The channel class is the driver's own to answer. */
	if (kind == HST_REQUEST_GET_CID)
		return get_cid((int __user *)arg);
	if (mutex_lock_interruptible(&conn->lock))
		return -EINTR;
	ret = locked_ioctl(conn, kind, cmd, (void __user *)arg);
	mutex_unlock(&conn->lock);
	return ret;
}

static const struct file_operations kyrdruipc_fops = {
	.owner = THIS_MODULE,
	.open = kyrdruipc_open,
	.release = kyrdruipc_release,
	.mmap = kyrdruipc_mmap,
	.unlocked_ioctl = kyrdruipc_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice kyrdruipc_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = DRV_NAME,
	.fops = &kyrdruipc_fops,
	.mode = 0666,
};

/* BAR2 mapped: the control block here, the regions by each caller's mmap. */
static int map_shared_memory(struct kyrdruipc_dev *dev)
{
	struct pci_dev *pdev = dev->pdev;

	if (pci_resource_len(pdev, 2) < DRU_VM_SHM_SIZE) {
		dev_err(&pdev->dev, "shared memory of %llu bytes, %u needed\n",
			(unsigned long long)pci_resource_len(pdev, 2),
			DRU_VM_SHM_SIZE);
		return -ENODEV;
	}
	dev->shm = pci_resource_start(pdev, 2);
	if (!devm_request_mem_region(&pdev->dev, dev->shm, DRU_VM_SHM_SIZE,
				     DRV_NAME))
		return -EBUSY;
	dev->control = devm_memremap(&pdev->dev, dev->shm, DRU_VM_CONTROL_SIZE,
				     MEMREMAP_WB);
	return PTR_ERR_OR_ZERO(dev->control);
}

static int kyrdruipc_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct kyrdruipc_dev *dev;
	int ret;

	if (the_dev)
		return -EBUSY;
	dev = devm_kzalloc(&pdev->dev, sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->pdev = pdev;
	init_waitqueue_head(&dev->answered);
	mutex_init(&dev->slots_lock);
	ret = pcim_enable_device(pdev);
	if (ret)
		return ret;
	/* The device's interrupt is a message it writes: bus mastering. */
	pci_set_master(pdev);
	ret = pcim_iomap_regions(pdev, BIT(0), DRV_NAME);
	if (ret)
		return ret;
	dev->regs = pcim_iomap_table(pdev)[0];
	ret = map_shared_memory(dev);
	if (ret)
		return ret;
	ret = pci_alloc_irq_vectors(pdev, 1, 1, PCI_IRQ_MSIX);
	if (ret < 0)
		return ret;
	ret = request_irq(pci_irq_vector(pdev, 0), kyrdruipc_interrupt, 0,
			  DRV_NAME, dev);
	if (ret)
		goto err_vectors;
	pci_set_drvdata(pdev, dev);
	the_dev = dev;
	ret = misc_register(&kyrdruipc_misc);
	if (ret)
		goto err_irq;
	dev_info(&pdev->dev, "guest peer %u, host peer %u\n",
		 readl(dev->regs + IVSHMEM_IV_POSITION), host_peer);
	return 0;

err_irq:
	the_dev = NULL;
	free_irq(pci_irq_vector(pdev, 0), dev);
err_vectors:
	pci_free_irq_vectors(pdev);
	return ret;
}

static void kyrdruipc_remove(struct pci_dev *pdev)
{
	struct kyrdruipc_dev *dev = pci_get_drvdata(pdev);

	misc_deregister(&kyrdruipc_misc);
	the_dev = NULL;
	free_irq(pci_irq_vector(pdev, 0), dev);
	pci_free_irq_vectors(pdev);
}

static const struct pci_device_id kyrdruipc_ids[] = {
	{ PCI_DEVICE(0x1af4, 0x1110) },
	{},
};
MODULE_DEVICE_TABLE(pci, kyrdruipc_ids);

static struct pci_driver kyrdruipc_driver = {
	.name = DRV_NAME,
	.id_table = kyrdruipc_ids,
	.probe = kyrdruipc_probe,
	.remove = kyrdruipc_remove,
};
module_pci_driver(kyrdruipc_driver);

MODULE_DESCRIPTION("The host IPC device over an inter-VM doorbell device");
MODULE_LICENSE("GPL");
