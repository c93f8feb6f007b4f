/* Algorithm and template registration, instances, spawns and the removal
 * cascade; request queues and the byte helpers. */
#include "internal.h"

LIST_HEAD(crypto_template_list);

extern "C" int crypto_check_alg(struct crypto_alg *alg)
{
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_blocksize > PAGE_SIZE / 8)
        return -EINVAL;
    if (alg->cra_priority < 0)
        return -EINVAL;

    atomic_set32(&alg->cra_refcnt, 1);

    if (!alg->cra_driver_name[0]) {
        static const char suffix[] = "-generic";
        size_t len = strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME);
        if (len + sizeof(suffix) > CRYPTO_MAX_ALG_NAME)
            return -ENAMETOOLONG;
        memcpy(alg->cra_driver_name, alg->cra_name, len);
        memcpy(alg->cra_driver_name + len, suffix, sizeof(suffix));
    }
    return 0;
}

static void crypto_destroy_instance(struct crypto_alg *alg)
{
    struct crypto_instance *inst = (struct crypto_instance *)alg;
    struct crypto_template *tmpl = inst->tmpl;
    tmpl->free(inst);
    module_put(tmpl->module);
}

extern "C" void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    if (hlist_unhashed(&inst->list))
        return;
    struct crypto_template *tmpl = inst->tmpl;
    if (!tmpl || !try_module_get(tmpl->module))
        return;

    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.cra_list, list);
    hlist_del_init(&inst->list);
    inst->alg.cra_destroy = crypto_destroy_instance;
    if (!list_empty(&inst->alg.cra_users))
        panic("crypto: removed instance %s still has users\n", inst->alg.cra_driver_name);
}

/* Detaches the spawn from its algorithm's users and, unless its instance is
 * the replacement or leads to it, clears it and every spawn that depends on
 * its instance. Returns whether the spawn leads to the replacement. */
static bool crypto_cascade_spawn(struct crypto_spawn *spawn, struct crypto_alg *top_alg,
                                 struct crypto_alg *nalg, struct list_head *finished)
{
    struct crypto_instance *inst = spawn->inst;
    bool keep = false;

    if (&inst->alg == top_alg)
        panic("crypto: instance %s depends on itself\n", top_alg->cra_driver_name);
    if (&inst->alg == nalg) {
        keep = true;
    } else {
        struct crypto_alg *old = spawn->alg;
        LIST_HEAD(users);
        spawn->alg = nullptr;
        list_splice_init(&inst->alg.cra_users, &users);
        while (!list_empty(&users)) {
            struct crypto_spawn *s = list_first_entry(&users, struct crypto_spawn, list);
            list_del(&s->list);
            if (crypto_cascade_spawn(s, top_alg, nalg, finished))
                keep = true;
        }
        if (keep)
            spawn->alg = old;
    }
    list_add_tail(&spawn->list, finished);
    return keep;
}

extern "C" void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
                                     struct crypto_alg *nalg)
{
    u32 new_type = (nalg ?: alg)->cra_flags;
    struct crypto_spawn *spawn, *n;
    LIST_HEAD(top);
    LIST_HEAD(finished);

    list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
        if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move_tail(&spawn->list, &top);
    }
    while (!list_empty(&top)) {
        spawn = list_first_entry(&top, struct crypto_spawn, list);
        list_del(&spawn->list);
        crypto_cascade_spawn(spawn, alg, nalg, &finished);
    }
    list_for_each_entry_safe(spawn, n, &finished, list) {
        list_del(&spawn->list);
        if (spawn->alg)
            list_add(&spawn->list, &spawn->alg->cra_users);
        else
            crypto_remove_instance(spawn->inst, list);
    }
}

extern "C" struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
    struct crypto_alg *q;
    struct crypto_larval *larval;
    int ret = -EAGAIN;

    if (crypto_is_dead(alg))
        goto err;

    INIT_LIST_HEAD(&alg->cra_users);
    alg->cra_flags &= ~CRYPTO_ALG_TESTED;
    ret = -EEXIST;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            goto err;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                goto err;
            continue;
        }
        if (!strcmp(q->cra_driver_name, alg->cra_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            goto err;
    }

    larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        kfree(larval);
        ret = -ENOENT;
        goto err;
    }
    atomic_set32(&larval->alg.cra_refcnt, 1);
    memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.cra_priority = alg->cra_priority;

    list_add(&alg->cra_list, &crypto_alg_list);
    list_add(&larval->alg.cra_list, &crypto_alg_list);
    return larval;

err:
    return (struct crypto_larval *)ERR_PTR(ret);
}

extern "C" void crypto_alg_tested(const char *name, int err)
{
    struct crypto_larval *test;
    struct crypto_alg *alg, *q;
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        test = (struct crypto_larval *)q;
        if (!strcmp(q->cra_driver_name, name))
            goto found;
    }
    printk("\0013alg: Unexpected test result for %s: %d\n", name, err);
    goto unlock;

found:
    q->cra_flags |= CRYPTO_ALG_DEAD;
    alg = test->adult;
    if (err || list_empty(&alg->cra_list))
        goto complete;

    alg->cra_flags |= CRYPTO_ALG_TESTED;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            continue;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            struct crypto_larval *larval = (struct crypto_larval *)q;
            if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
                continue;
            if (larval->adult)
                continue;
            if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
                continue;
            if (!crypto_mod_get(alg))
                continue;
            larval->adult = alg;
            continue;
        }
        if (strcmp(alg->cra_name, q->cra_name))
            continue;
        if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
            continue;
        crypto_remove_spawns(q, &list, alg);
    }

complete:
    complete_all(&test->completion);
unlock:
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

extern "C" void crypto_remove_final(struct list_head *list)
{
    struct crypto_alg *alg, *n;
    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}

extern "C" void crypto_wait_for_test(struct crypto_larval *larval)
{
    int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    if (err != NOTIFY_STOP) {
        if (err != NOTIFY_DONE) {
            printk("\0014crypto: no test for %s (%d)\n", larval->alg.cra_driver_name, err);
            goto out;
        }
        crypto_alg_tested(larval->alg.cra_driver_name, 0);
    }
    if (wait_for_completion_killable(&larval->completion))
        printk("\0014crypto: test of %s interrupted\n", larval->alg.cra_driver_name);
out:
    crypto_larval_kill(&larval->alg);
}

extern "C" int crypto_register_alg(struct crypto_alg *alg)
{
    int err = crypto_check_alg(alg);
    if (err)
        return err;

    down_write(&crypto_alg_sem);
    struct crypto_larval *larval = __crypto_register_alg(alg);
    up_write(&crypto_alg_sem);
    if (IS_ERR(larval))
        return (int)PTR_ERR(larval);

    crypto_wait_for_test(larval);
    return 0;
}

/* Unlinks a registered algorithm and collects the instances built on it;
 * the caller holds crypto_alg_sem for writing. */
extern "C" int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
    if (unlikely(!alg->cra_list.next || list_empty(&alg->cra_list)))
        return -ENOENT;
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
    list_del_init(&alg->cra_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

extern "C" int crypto_unregister_alg(struct crypto_alg *alg)
{
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (ret)
        return ret;

    if (atomic_read32(&alg->cra_refcnt) != 1)
        panic("crypto: %s unregistered while in use\n", alg->cra_driver_name);
    if (alg->cra_destroy)
        alg->cra_destroy(alg);
    crypto_remove_final(&list);
    return 0;
}

extern "C" int crypto_register_algs(struct crypto_alg *algs, int count)
{
    int i, ret;
    for (i = 0; i < count; i++) {
        ret = crypto_register_alg(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;
err:
    for (--i; i >= 0; --i)
        crypto_unregister_alg(&algs[i]);
    return ret;
}

extern "C" int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_unregister_alg(&algs[i]);
        if (ret)
            printk("\0013Failed to unregister %s %s: %d\n", algs[i].cra_driver_name,
                   algs[i].cra_name, ret);
    }
    return 0;
}

extern "C" int crypto_register_template(struct crypto_template *tmpl)
{
    struct crypto_template *q;
    int err = -EEXIST;

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}

extern "C" void crypto_unregister_template(struct crypto_template *tmpl)
{
    struct crypto_instance *inst;
    struct hlist_node *n;
    LIST_HEAD(users);

    down_write(&crypto_alg_sem);
    if (list_empty(&tmpl->list))
        panic("crypto: template %s is not registered\n", tmpl->name);
    list_del_init(&tmpl->list);
    hlist_for_each_entry(inst, &tmpl->instances, list) {
        if (crypto_remove_alg(&inst->alg, &users))
            panic("crypto: instance %s is not registered\n", inst->alg.cra_driver_name);
    }
    crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
    up_write(&crypto_alg_sem);

    hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
        if (atomic_read32(&inst->alg.cra_refcnt) != 1)
            panic("crypto: instance %s still in use\n", inst->alg.cra_driver_name);
        hlist_del_init(&inst->list);
        tmpl->free(inst);
    }
    crypto_remove_final(&users);
}

static struct crypto_template *__crypto_lookup_template(const char *name)
{
    struct crypto_template *q, *tmpl = nullptr;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (strcmp(q->name, name))
            continue;
        if (unlikely(!try_module_get(q->module)))
            continue;
        tmpl = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return tmpl;
}

extern "C" struct crypto_template *crypto_lookup_template(const char *name)
{
    struct crypto_template *tmpl = __crypto_lookup_template(name);
    if (tmpl)
        return tmpl;
    request_module("crypto-%s", name);
    return __crypto_lookup_template(name);
}

extern "C" int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
    struct crypto_larval *larval;
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;

    inst->alg.cra_module = tmpl->module;
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;
    if (!crypto_mod_get(&inst->alg))
        return -EAGAIN;

    down_write(&crypto_alg_sem);
    larval = __crypto_register_alg(&inst->alg);
    if (!IS_ERR(larval)) {
        hlist_add_head(&inst->list, &tmpl->instances);
        inst->tmpl = tmpl;
    }
    up_write(&crypto_alg_sem);

    if (IS_ERR(larval)) {
        err = (int)PTR_ERR(larval);
        crypto_mod_put(&inst->alg);
        return err;
    }
    crypto_wait_for_test(larval);
    if (!(inst->alg.cra_flags & CRYPTO_ALG_TESTED))
        crypto_unregister_instance(inst);
    crypto_mod_put(&inst->alg);
    return 0;
}

extern "C" int crypto_unregister_instance(struct crypto_instance *inst)
{
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    crypto_remove_spawns(&inst->alg, &list, nullptr);
    crypto_remove_instance(inst, &list);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
    return 0;
}

extern "C" int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
                                 struct crypto_instance *inst, u32 mask)
{
    int err = -EAGAIN;
    spawn->inst = inst;
    spawn->mask = mask;

    down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    return err;
}

extern "C" int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
                                  struct crypto_instance *inst, const struct crypto_type *frontend)
{
    if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
        return -EINVAL;
    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

extern "C" void crypto_drop_spawn(struct crypto_spawn *spawn)
{
    if (!spawn->alg)
        return;
    down_write(&crypto_alg_sem);
    list_del(&spawn->list);
    up_write(&crypto_alg_sem);
}

static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg, *alg2;

    down_read(&crypto_alg_sem);
    alg = spawn->alg;
    alg2 = alg;
    if (alg2)
        alg2 = crypto_mod_get(alg2);
    up_read(&crypto_alg_sem);

    if (!alg2) {
        if (alg)
            crypto_shoot_alg(alg);
        return (struct crypto_alg *)ERR_PTR(-EAGAIN);
    }
    return alg;
}

extern "C" struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return (struct crypto_tfm *)alg;

    struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
    if (unlikely((alg->cra_flags ^ type) & mask))
        goto out_put_alg;
    tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        goto out_put_alg;
    return tfm;

out_put_alg:
    crypto_mod_put(alg);
    return tfm;
}

extern "C" void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

extern "C" struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
    struct rtattr *rta = tb[0];
    if (!rta)
        return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
        return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_TYPE)
        return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
    return (struct crypto_attr_type *)RTA_DATA(rta);
}

extern "C" int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (int)PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    return 0;
}

extern "C" const char *crypto_attr_alg_name(struct rtattr *rta)
{
    if (!rta)
        return (const char *)ERR_PTR(-ENOENT);
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg))
        return (const char *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_ALG)
        return (const char *)ERR_PTR(-EINVAL);
    struct crypto_attr_alg *alga = (struct crypto_attr_alg *)RTA_DATA(rta);
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

extern "C" struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
                                               u32 type, u32 mask)
{
    const char *name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return (struct crypto_alg *)ERR_CAST(name);
    return crypto_find_alg(name, frontend, type, mask);
}

extern "C" int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
    if (!rta)
        return -ENOENT;
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_u32))
        return -EINVAL;
    if (rta->rta_type != CRYPTOA_U32)
        return -EINVAL;
    *num = ((struct crypto_attr_u32 *)RTA_DATA(rta))->num;
    return 0;
}

/* Writes "tmpl(inner)" into a name field; false when it would not fit. */
extern "C" bool crypto_compose_name(char *dst, const char *tmpl, const char *inner)
{
    size_t a = strlen(tmpl), b = strlen(inner);
    if (a + b + 2 >= CRYPTO_MAX_ALG_NAME)
        return false;
    memcpy(dst, tmpl, a);
    dst[a] = '(';
    memcpy(dst + a + 1, inner, b);
    dst[a + 1 + b] = ')';
    dst[a + 2 + b] = 0;
    return true;
}

extern "C" bool crypto_compose_name2(char *dst, const char *tmpl, const char *a, const char *b)
{
    size_t t = strlen(tmpl), la = strlen(a), lb = strlen(b);
    if (t + la + lb + 3 >= CRYPTO_MAX_ALG_NAME)
        return false;
    char *p = dst;
    memcpy(p, tmpl, t);
    p += t;
    *p++ = '(';
    memcpy(p, a, la);
    p += la;
    *p++ = ',';
    memcpy(p, b, lb);
    p += lb;
    *p++ = ')';
    *p = 0;
    return true;
}

extern "C" void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
    char *p = (char *)kzalloc(head + sizeof(struct crypto_instance) + sizeof(struct crypto_spawn),
                              GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    auto *inst = (struct crypto_instance *)(p + head);
    if (!crypto_compose_name(inst->alg.cra_name, name, alg->cra_name) ||
        !crypto_compose_name(inst->alg.cra_driver_name, name, alg->cra_driver_name)) {
        kfree(p);
        return ERR_PTR(-ENAMETOOLONG);
    }
    return p;
}

extern "C" struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
    auto *inst = (struct crypto_instance *)crypto_alloc_instance2(name, alg, 0);
    if (IS_ERR(inst))
        return inst;
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    if (err) {
        kfree(inst);
        return (struct crypto_instance *)ERR_PTR(err);
    }
    return inst;
}

extern "C" void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

extern "C" int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
    int err = -EINPROGRESS;
    if (unlikely(queue->qlen >= queue->max_qlen)) {
        err = -EBUSY;
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return err;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}

extern "C" void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset)
{
    if (unlikely(!queue->qlen))
        return nullptr;
    queue->qlen--;
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    struct list_head *request = queue->list.next;
    list_del(request);
    return (char *)list_entry(request, struct crypto_async_request, list) - offset;
}

extern "C" struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
    return (struct crypto_async_request *)__crypto_dequeue_request(queue, 0);
}

extern "C" int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
    struct crypto_async_request *req;
    list_for_each_entry(req, &queue->list, list) {
        if (req->tfm == tfm)
            return 1;
    }
    return 0;
}

extern "C" void crypto_inc(u8 *a, unsigned int size)
{
    u8 *b = a + size;
    while (size >= 4) {
        b -= 4;
        size -= 4;
        u32 c = get_unaligned_be32(b) + 1;
        put_unaligned_be32(c, b);
        if (c)
            return;
    }
    while (size--) {
        u8 c = *--b + 1;
        *b = c;
        if (c)
            break;
    }
}

extern "C" void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
    if ((((unsigned long)dst | (unsigned long)src) & 3) == 0) {
        for (; size >= 4; size -= 4, dst += 4, src += 4)
            *(u32 *)dst ^= *(const u32 *)src;
    } else {
        for (; size >= 4; size -= 4, dst += 4, src += 4)
            put_unaligned_le32(get_unaligned_le32(dst) ^ get_unaligned_le32(src), dst);
    }
    while (size--)
        *dst++ ^= *src++;
}

extern "C" unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    const volatile u8 *x = (const volatile u8 *)a;
    const volatile u8 *y = (const volatile u8 *)b;
    unsigned long neq = 0;
    if (size == 16) {
        neq = (x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4]) |
              (x[5] ^ y[5]) | (x[6] ^ y[6]) | (x[7] ^ y[7]) | (x[8] ^ y[8]) | (x[9] ^ y[9]) |
              (x[10] ^ y[10]) | (x[11] ^ y[11]) | (x[12] ^ y[12]) | (x[13] ^ y[13]) |
              (x[14] ^ y[14]) | (x[15] ^ y[15]);
        return neq;
    }
    while (size--)
        neq |= *x++ ^ *y++;
    return neq;
}

extern "C" int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 larval_type,
                                          u32 larval_mask, u32 type, u32 mask)
{
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } ptype;
    struct {
        struct rtattr attr;
        struct crypto_attr_alg data;
    } palg;
    struct rtattr *tb[3];
    struct crypto_template *tmpl;
    struct crypto_instance *inst;
    int err;

    struct crypto_alg *larval = crypto_larval_lookup(alg->cra_driver_name, larval_type, larval_mask);
    err = (int)PTR_ERR(larval);
    if (IS_ERR(larval))
        goto out;

    /* Someone else finished the wrapper meanwhile. */
    err = -EAGAIN;
    if (!crypto_is_larval(larval))
        goto drop_larval;

    ptype.attr.rta_len = sizeof(ptype);
    ptype.attr.rta_type = CRYPTOA_TYPE;
    ptype.data.type = type | CRYPTO_ALG_GENIV;
    ptype.data.mask = mask | CRYPTO_ALG_GENIV;
    tb[0] = &ptype.attr;
    palg.attr.rta_len = sizeof(palg);
    palg.attr.rta_type = CRYPTOA_ALG;
    memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    tb[1] = &palg.attr;
    tb[2] = nullptr;

    tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
    err = -ENOENT;
    if (!tmpl)
        goto kill_larval;

    inst = tmpl->alloc(tb);
    err = (int)PTR_ERR(inst);
    if (IS_ERR(inst))
        goto put_tmpl;

    err = crypto_register_instance(tmpl, inst);
    if (err) {
        tmpl->free(inst);
        goto put_tmpl;
    }
    /* The caller's loop looks up again and now finds the wrapper. */
    err = -EAGAIN;

put_tmpl:
    module_put(tmpl->module);
kill_larval:
    crypto_larval_kill(larval);
drop_larval:
    crypto_mod_put(larval);
out:
    crypto_mod_put(alg);
    return err;
}
