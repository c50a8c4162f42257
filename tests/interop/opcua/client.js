// An OPC UA client of another make than the server's stack, against the
// server's OPC UA front: connects without security, browses the three
// folders and the zones, reads a zone's state, follows it, arms the zone,
// and waits for the state that the arming brings. Prints one JSON line with
// what it saw; a failure ends with status 1 and its reason on stderr.
//
// node client.js <port> <zone browse name> <awaited state>
"use strict";

const {
    AttributeIds,
    ClientMonitoredItem,
    ClientSubscription,
    DataType,
    MessageSecurityMode,
    OPCUAClient,
    SecurityPolicy,
    TimestampsToReturn,
    makeBrowsePath,
} = require("node-opcua-client");

const [port, zone, awaited] = process.argv.slice(2);
const serverNamespace = 1;
const waitMs = 20000;

async function resolve(session, path) {
    const result = await session.translateBrowsePath(makeBrowsePath("ObjectsFolder", path));
    if (!result.targets || result.targets.length === 0)
        throw new Error(`no node at ${path}: ${result.statusCode.toString()}`);
    return result.targets[0].targetId;
}

async function ownNames(session, nodeId) {
    const result = await session.browse(nodeId);
    return result.references
        .filter((reference) => reference.browseName.namespaceIndex === serverNamespace)
        .map((reference) => reference.browseName.name);
}

function follow(session, nodeId, values) {
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 50,
        requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 100,
        publishingEnabled: true,
        priority: 10,
    });
    const item = ClientMonitoredItem.create(
        subscription,
        { nodeId, attributeId: AttributeIds.Value },
        { samplingInterval: 10, discardOldest: true, queueSize: 10 },
        TimestampsToReturn.Both
    );
    item.on("changed", (dataValue) => values.push(dataValue.value.value));
    return new Promise((resolveItem, reject) => {
        item.once("initialized", () => resolveItem(subscription));
        item.once("err", (message) => reject(new Error(message)));
    });
}

function until(condition) {
    return new Promise((resolveWait, reject) => {
        const started = Date.now();
        const timer = setInterval(() => {
            if (condition()) {
                clearInterval(timer);
                resolveWait();
            } else if (Date.now() - started > waitMs) {
                clearInterval(timer);
                reject(new Error("the awaited state did not come"));
            }
        }, 20);
    });
}

async function main() {
    const client = OPCUAClient.create({
        applicationName: "NodeInterop",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
    });
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    const session = await client.createSession();
    const seen = {};
    seen.folders = await ownNames(session, "ns=0;i=85");
    seen.zones = await ownNames(session, await resolve(session, "/1:Sensors"));

    const stateId = await resolve(session, `/1:Sensors/1:${zone}/1:state`);
    const state = await session.read({ nodeId: stateId, attributeId: AttributeIds.Value });
    seen.state = state.value.value;
    seen.stateType = DataType[state.value.dataType];

    const values = [];
    const subscription = await follow(session, stateId, values);
    const zoneId = await resolve(session, `/1:Sensors/1:${zone}`);
    const armId = await resolve(session, `/1:Sensors/1:${zone}/1:arm`);
    const call = await session.call({ objectId: zoneId, methodId: armId, inputArguments: [] });
    seen.call = call.statusCode.name;
    await until(() => values.includes(Number(awaited)));
    seen.followed = values;

    await subscription.terminate();
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify(seen) + "\n");
}

main().then(
    () => process.exit(0),
    (error) => {
        process.stderr.write(`${error.stack || error}\n`);
        process.exit(1);
    }
);
