package main

import (
	"context"
	"fmt"
	"os"
	"time"

	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/apis/meta/v1/unstructured"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/client-go/dynamic"
	"k8s.io/client-go/dynamic/dynamicinformer"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/util/workqueue"
)

var (
	clusterResource    = schema.GroupVersionResource{Group: "lumidor.vantrel.com", Version: "v1beta2", Resource: "lumidorclusters"}
	datacenterResource = schema.GroupVersionResource{Group: "cassandra.vantrel.com", Version: "v1beta1", Resource: "cassandradatacenters"}
)

// operator stands in for the platform's operators: each datacenter of a
// LumidorCluster becomes a CassandraDatacenter owned by it, reported Ready
// a moment later. It does not look at the pods.
type operator struct {
	client     dynamic.Interface
	readyAfter time.Duration
	queue      workqueue.TypedRateLimitingInterface[string]
}

func newOperator(c *operatorConfig) (*operator, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", c.Kubeconfig)
	if err != nil {
		return nil, err
	}
	cfg.UserAgent = "nodeagent-operator"
	client, err := dynamic.NewForConfig(cfg)
	if err != nil {
		return nil, err
	}
	ready := time.Duration(c.ReadyAfterMs) * time.Millisecond
	if c.ReadyAfterMs == 0 {
		ready = 2 * time.Second
	}
	return &operator{client: client, readyAfter: ready,
		queue: workqueue.NewTypedRateLimitingQueue(workqueue.DefaultTypedControllerRateLimiter[string]())}, nil
}

func (o *operator) run(ctx context.Context) {
	factory := dynamicinformer.NewDynamicSharedInformerFactory(o.client, 0)
	informer := factory.ForResource(clusterResource).Informer()
	enqueue := func(obj any) {
		if key, err := cache.MetaNamespaceKeyFunc(obj); err == nil {
			o.queue.Add(key)
		}
	}
	_, _ = informer.AddEventHandler(cache.ResourceEventHandlerFuncs{AddFunc: enqueue, UpdateFunc: func(_, obj any) { enqueue(obj) }})
	factory.Start(ctx.Done())
	go func() {
		<-ctx.Done()
		o.queue.ShutDown()
	}()
	for {
		key, quit := o.queue.Get()
		if quit {
			return
		}
		obj, exists, err := informer.GetStore().GetByKey(key)
		if err == nil && exists {
			err = o.reconcile(ctx, obj.(*unstructured.Unstructured))
		}
		if err != nil && ctx.Err() == nil {
			fmt.Fprintf(os.Stderr, "nodeagent: operator: %s: %v\n", key, err)
			o.queue.AddRateLimited(key)
		} else {
			o.queue.Forget(key)
		}
		o.queue.Done(key)
	}
}

func (o *operator) reconcile(ctx context.Context, cluster *unstructured.Unstructured) error {
	cassandra, _, _ := unstructured.NestedMap(cluster.Object, "spec", "k8ssandra", "cassandra")
	datacenters, _, _ := unstructured.NestedSlice(cluster.Object, "spec", "k8ssandra", "cassandra", "datacenters")
	for _, raw := range datacenters {
		dc, ok := raw.(map[string]any)
		if !ok {
			continue
		}
		name, _, _ := unstructured.NestedString(dc, "metadata", "name")
		ns, _, _ := unstructured.NestedString(dc, "metadata", "namespace")
		if ns == "" {
			ns = cluster.GetNamespace()
		}
		if name == "" {
			continue
		}
		spec := map[string]any{"clusterName": cassandra["clusterName"], "serverType": cassandra["serverType"],
			"serverVersion": cassandra["serverVersion"], "size": dc["size"]}
		for _, k := range []string{"racks", "storageConfig"} {
			if v, ok := cassandra[k]; ok {
				spec[k] = v
			}
		}
		if v, ok := dc["config"]; ok {
			spec["config"] = v
		}
		if v, ok := dc["datacenterName"].(string); ok && v != "" {
			spec["datacenterName"] = v
		}
		obj := &unstructured.Unstructured{Object: map[string]any{
			"apiVersion": "cassandra.vantrel.com/v1beta1", "kind": "CassandraDatacenter",
			"metadata": map[string]any{"name": name, "namespace": ns, "ownerReferences": []any{map[string]any{
				"apiVersion": cluster.GetAPIVersion(), "kind": "LumidorCluster", "name": cluster.GetName(),
				"uid": string(cluster.GetUID()), "controller": true, "blockOwnerDeletion": true}}},
			"spec": spec,
		}}
		created, err := o.client.Resource(datacenterResource).Namespace(ns).Create(ctx, obj, metav1.CreateOptions{})
		if apierrors.IsAlreadyExists(err) {
			continue
		}
		if err != nil {
			return fmt.Errorf("create CassandraDatacenter %s/%s: %w", ns, name, err)
		}
		go o.reportReady(ctx, created)
	}
	return nil
}

func (o *operator) reportReady(ctx context.Context, dc *unstructured.Unstructured) {
	select {
	case <-ctx.Done():
		return
	case <-time.After(o.readyAfter):
	}
	now := metav1.Now().UTC().Format(time.RFC3339)
	condition := func(t string) any {
		return map[string]any{"type": t, "status": "True", "reason": "", "message": "", "lastTransitionTime": now}
	}
	name, _, _ := unstructured.NestedString(dc.Object, "spec", "datacenterName")
	if name == "" {
		name = dc.GetName()
	}
	for {
		cur, err := o.client.Resource(datacenterResource).Namespace(dc.GetNamespace()).Get(ctx, dc.GetName(), metav1.GetOptions{})
		if err != nil {
			return
		}
		cur.Object["status"] = map[string]any{"observedGeneration": cur.GetGeneration(), "cassandraOperatorProgress": "Ready",
			"datacenterName": name, "conditions": []any{condition("Valid"), condition("Initialized"), condition("Ready")}}
		_, err = o.client.Resource(datacenterResource).Namespace(dc.GetNamespace()).UpdateStatus(ctx, cur, metav1.UpdateOptions{})
		if !apierrors.IsConflict(err) {
			if err != nil && ctx.Err() == nil {
				fmt.Fprintf(os.Stderr, "nodeagent: operator: status of %s/%s: %v\n", dc.GetNamespace(), dc.GetName(), err)
			}
			return
		}
	}
}
