// SPDX-License-Identifier: GPL-2.0
/* "/dev/kyrdruipc" in a guest: the host IPC device over an inter-VM shared
 * memory device with doorbells. Each open takes a connection slot of the
 * shared memory (vm/doorbell_wire.h); its requests go to the host process
 * through the slot's request page and a doorbell, and come back with the
 * host's interrupt. The channel class is answered here; mmap hands out the
 * slot's region. The host is untrusted: each of its words is read once and
 * range-checked, and a host that stops answering ends the request in an
 * error instead of hanging the caller.
 */
#include <linux/atomic.h>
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
#include "vm/doorbell_wire.h"

#define DRV_NAME "kyrdruipc"

static unsigned int host_peer = DRU_VM_HOST_PEER;
module_param(host_peer, uint, 0444);
MODULE_PARM_DESC(host_peer, "the host process's peer ID on the device's server");

/* What GET_CID answers, as the user-space device's setting does: 0 answers
 * the class asked for, 2 or 3 that class whatever is asked. */
static int channel_class;
module_param(channel_class, int, 0644);
MODULE_PARM_DESC(channel_class, "the channel class GET_CID answers (0: the one asked for)");

static unsigned int host_timeout_ms = 10000;
module_param(host_timeout_ms, uint, 0644);
MODULE_PARM_DESC(host_timeout_ms, "how long a request waits for the host before it fails");

/* BAR0's doorbell register. */
#define IVSHMEM_DOORBELL 12

struct dru_dev {
    struct pci_dev* pdev;
    void __iomem* regs;
    void* control;   /* the control block of request pages, mapped here */
    phys_addr_t shm; /* BAR2's start */
    wait_queue_head_t answered;
    struct mutex slots_lock; /* which slots are taken */
    unsigned long slots;     /* a bit per taken slot */
};

static struct dru_dev* the_dev;

struct dru_conn {
    struct dru_dev* dev;
    unsigned int slot;
    struct mutex lock; /* one request at a time: the page holds one */
    u32 seq;           /* the last seq posted */
    u32 map_size;      /* 0 until the connection's OPEN */
    bool broken;       /* a request went unanswered: the page is the host's */
};

static struct dru_vm_request* page_of(struct dru_conn* c) {
    return c->dev->control + DRU_VM_REQUEST_OFFSET(c->slot);
}

/* The host's answer to the request posted as seq has come when the page's
 * done equals it. Pairs with the host's release store of done. */
static bool answered(struct dru_conn* c, u32 seq) {
    return smp_load_acquire(&page_of(c)->done) == seq;
}

/* Posts code and value as the next request and rings the host. */
static u32 post(struct dru_conn* c, u32 code, s32 value) {
    struct dru_vm_request* page = page_of(c);
    u32 seq = c->seq + 1;

    if (seq == 0) seq = 1;
    WRITE_ONCE(page->code, code);
    WRITE_ONCE(page->value, value);
    /* Pairs with the host's acquire load of seq: code and value first. */
    smp_store_release(&page->seq, seq);
    c->seq = seq;
    /* Ordered after the stores above: an x86 store to device memory does
     * not pass earlier stores. */
    writel((host_peer << 16) | DRU_VM_VECTOR, c->dev->regs + IVSHMEM_DOORBELL);
    return seq;
}

/* The host's answer, each word read once; -EPROTO when it is out of range. */
static int take_answer(struct dru_conn* c, s32 most, s32* result) {
    struct dru_vm_request* page = page_of(c);
    s32 rc = READ_ONCE(page->rc);
    s32 err = READ_ONCE(page->err);
    s32 res = READ_ONCE(page->result);

    if (rc < 0) return err > 0 && err < MAX_ERRNO ? -err : -EPROTO;
    if (rc != 0 || res < 0 || res > most) return -EPROTO;
    *result = res;
    return 0;
}

/* One request through the page, under c->lock: posted, then slept on until
 * the host answers, a signal comes or the host's time is up. Either of the
 * last two leaves the page to the host, so the connection fails from then
 * on. */
static int request(struct dru_conn* c, u32 code, s32 value, s32 most, s32* result) {
    long left;
    u32 seq;

    if (c->broken) return -EPIPE;
    seq = post(c, code, value);
    left = wait_event_interruptible_timeout(c->dev->answered, answered(c, seq),
                                            msecs_to_jiffies(host_timeout_ms));
    if (left <= 0) {
        c->broken = true;
        if (left == 0)
            dev_warn(&c->dev->pdev->dev, "slot %u: the host did not answer request %#x\n", c->slot,
                     code);
        return left == 0 ? -ETIMEDOUT : -EINTR;
    }
    return take_answer(c, most, result);
}

static irqreturn_t dru_interrupt(int irq, void* data) {
    struct dru_dev* dev = data;

    wake_up_all(&dev->answered);
    return IRQ_HANDLED;
}

/* A free slot whose page the host has answered: a page left unanswered by
 * an earlier connection is still the host's. */
static int take_slot(struct dru_dev* dev, struct dru_conn* c) {
    unsigned int i;

    mutex_lock(&dev->slots_lock);
    for (i = 0; i < DRU_VM_MAX_CONNECTIONS; i++) {
        struct dru_vm_request* page = dev->control + DRU_VM_REQUEST_OFFSET(i);
        u32 seq = READ_ONCE(page->seq);

        if (test_bit(i, &dev->slots) || smp_load_acquire(&page->done) != seq) continue;
        set_bit(i, &dev->slots);
        mutex_unlock(&dev->slots_lock);
        c->slot = i;
        c->seq = seq;
        return 0;
    }
    mutex_unlock(&dev->slots_lock);
    return -EBUSY;
}

static int dru_open(struct inode* inode, struct file* file) {
    struct dru_conn* c;
    int ret;

    if (!the_dev) return -ENODEV;
    c = kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c) return -ENOMEM;
    c->dev = the_dev;
    mutex_init(&c->lock);
    ret = take_slot(the_dev, c);
    if (ret) {
        kfree(c);
        return ret;
    }
    file->private_data = c;
    return 0;
}

static int dru_release(struct inode* inode, struct file* file) {
    struct dru_conn* c = file->private_data;
    struct dru_dev* dev = c->dev;
    s32 ignored;

    if (c->map_size) request(c, DRU_VM_CLOSE, 0, 0, &ignored);
    mutex_lock(&dev->slots_lock);
    clear_bit(c->slot, &dev->slots);
    mutex_unlock(&dev->slots_lock);
    kfree(c);
    return 0;
}

/* The region of the connection's slot, sized by the caller once: the host
 * hears of the connection (OPEN) with that size. */
static int dru_mmap(struct file* file, struct vm_area_struct* vma) {
    struct dru_conn* c = file->private_data;
    unsigned long size = vma->vm_end - vma->vm_start;
    phys_addr_t region = c->dev->shm + DRU_VM_REGION_OFFSET(c->slot);
    s32 ignored;
    int ret;

    if (vma->vm_pgoff != 0 || size == 0 || size > DRU_VM_REGION_SIZE) return -EINVAL;
    mutex_lock(&c->lock);
    ret = c->map_size ? -EINVAL : request(c, DRU_VM_OPEN, size, 0, &ignored);
    if (!ret) c->map_size = size;
    mutex_unlock(&c->lock);
    if (ret) return ret;
    return remap_pfn_range(vma, vma->vm_start, region >> PAGE_SHIFT, size, vma->vm_page_prot);
}

static int get_cid(int __user* arg) {
    int asked;
    int answer = channel_class;

    if (get_user(asked, arg)) return -EFAULT;
    if (answer != kHstClassSmall && answer != kHstClassLarge)
        answer = asked == kHstCidAskGroup2 ? kHstClassLarge : kHstClassSmall;
    return put_user(answer, arg);
}

/* SEND and RECV: the byte count goes each way through *arg; the host's may
 * not exceed the region. */
static int transfer(struct dru_conn* c, u32 code, int __user* arg) {
    int n;
    s32 done;
    int ret;

    if (get_user(n, arg)) return -EFAULT;
    ret = request(c, code, n, c->map_size, &done);
    return ret ? ret : put_user(done, arg);
}

static int peer(struct dru_conn* c, void __user* arg) {
    struct dru_vm_peer view;
    s32 ignored;
    int ret = request(c, DRU_VM_PEER, 0, 0, &ignored);

    if (ret) return ret;
    memcpy(&view, (void*)page_of(c) + DRU_VM_PEER_OFFSET, sizeof(view));
    return copy_to_user(arg, &view, sizeof(view)) ? -EFAULT : 0;
}

static long locked_request(struct dru_conn* c, unsigned int cmd, void __user* arg) {
    s32 ignored;

    if (!c->map_size) return -ENXIO;
    if (cmd == HST_IOCTL_SEND || cmd == HST_IOCTL_RECV) return transfer(c, cmd, arg);
    if (cmd == HPP_IOCTL_KICK || cmd == HPP_IOCTL_WAIT || cmd == HPP_IOCTL_ENABLE)
        return request(c, cmd, 0, 0, &ignored);
    if (cmd == DRU_VM_IOCTL_PEER) return peer(c, arg);
    return -ENOTTY;
}

static long dru_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
    struct dru_conn* c = file->private_data;
    long ret;

    if (cmd == HST_IOCTL_GET_CID) return get_cid((int __user*)arg);
    if (mutex_lock_interruptible(&c->lock)) return -EINTR;
    ret = locked_request(c, cmd, (void __user*)arg);
    mutex_unlock(&c->lock);
    return ret;
}

static const struct file_operations dru_fops = {
    .owner = THIS_MODULE,
    .open = dru_open,
    .release = dru_release,
    .mmap = dru_mmap,
    .unlocked_ioctl = dru_ioctl,
    .llseek = noop_llseek,
};

static struct miscdevice dru_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = DRV_NAME,
    .fops = &dru_fops,
    .mode = 0666,
};

static int dru_probe(struct pci_dev* pdev, const struct pci_device_id* id) {
    struct dru_dev* dev;
    int ret;

    if (the_dev) return -EBUSY;
    dev = devm_kzalloc(&pdev->dev, sizeof(*dev), GFP_KERNEL);
    if (!dev) return -ENOMEM;
    dev->pdev = pdev;
    init_waitqueue_head(&dev->answered);
    mutex_init(&dev->slots_lock);
    ret = pcim_enable_device(pdev);
    if (ret) return ret;
    /* The device's interrupt is a message it writes: bus mastering. */
    pci_set_master(pdev);
    ret = pcim_iomap_regions(pdev, BIT(0), DRV_NAME);
    if (ret) return ret;
    dev->regs = pcim_iomap_table(pdev)[0];
    if (pci_resource_len(pdev, 2) < DRU_VM_SHM_SIZE) {
        dev_err(&pdev->dev, "shared memory of %llu bytes, %u needed\n",
                (unsigned long long)pci_resource_len(pdev, 2), DRU_VM_SHM_SIZE);
        return -ENODEV;
    }
    dev->shm = pci_resource_start(pdev, 2);
    if (!devm_request_mem_region(&pdev->dev, dev->shm, DRU_VM_SHM_SIZE, DRV_NAME)) return -EBUSY;
    dev->control = devm_memremap(&pdev->dev, dev->shm, DRU_VM_CONTROL_SIZE, MEMREMAP_WB);
    if (IS_ERR(dev->control)) return PTR_ERR(dev->control);
    ret = pci_alloc_irq_vectors(pdev, 1, 1, PCI_IRQ_MSIX);
    if (ret < 0) return ret;
    ret = request_irq(pci_irq_vector(pdev, 0), dru_interrupt, 0, DRV_NAME, dev);
    if (ret) goto vectors;
    pci_set_drvdata(pdev, dev);
    the_dev = dev;
    ret = misc_register(&dru_misc);
    if (ret) goto irq;
    dev_info(&pdev->dev, "guest peer %u, host peer %u\n", readl(dev->regs + 8), host_peer);
    return 0;
irq:
    the_dev = NULL;
    free_irq(pci_irq_vector(pdev, 0), dev);
vectors:
    pci_free_irq_vectors(pdev);
    return ret;
}

static void dru_remove(struct pci_dev* pdev) {
    struct dru_dev* dev = pci_get_drvdata(pdev);

    misc_deregister(&dru_misc);
    the_dev = NULL;
    free_irq(pci_irq_vector(pdev, 0), dev);
    pci_free_irq_vectors(pdev);
}

static const struct pci_device_id dru_ids[] = {
    {PCI_DEVICE(0x1af4, 0x1110)},
    {0},
};
MODULE_DEVICE_TABLE(pci, dru_ids);

static struct pci_driver dru_driver = {
    .name = DRV_NAME,
    .id_table = dru_ids,
    .probe = dru_probe,
    .remove = dru_remove,
};
module_pci_driver(dru_driver);

MODULE_DESCRIPTION("The host IPC device over an inter-VM shared memory device with doorbells");
MODULE_LICENSE("GPL");
