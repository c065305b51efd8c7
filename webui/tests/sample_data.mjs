// Sample answers in the shapes the service's routes give: the live stream's "sensors" object
// per view, protobuf JSON (lowerCamelCase, 64-bit integers as text) for the snapshot,
// process, inventory and network routes, and the hand-built documents of the other routes.

const round = (v, d = 2) => Math.round(v * 10 ** d) / 10 ** d;

// A machine that varies a little with time `t` (seconds).
export function machine(t, profile) {
  const wave = (period, lo, hi, phase = 0) => lo + (hi - lo) * (0.5 + 0.5 * Math.sin((t / period) * 2 * Math.PI + phase));
  const cores = Array.from({length: 8}, (_, i) => round(wave(7 + i, 3, 85, i), 1));
  const cpuLoad = round(cores.reduce((a, b) => a + b, 0) / cores.length, 1);
  const m = {
    cpu: {
      utilizationPercent: cpuLoad,
      temperatureCelsius: round(wave(30, 46, 71), 1),
      frequencyGhz: round(wave(11, 2.1, 4.4), 2),
      voltageVolts: 1.125,
      coreUsages: cores,
      coreTemperatures: cores.map((c) => round(40 + c * 0.35, 1)),
      fanRpm: 0,
      powerWatts: round(wave(9, 11, 48), 1),
    },
    ram: {
      utilizationPercent: round(wave(60, 41, 58), 1),
      availableMb: 13312,
      totalMb: 32032,
      usedMb: 18720,
      // Committed past the commit limit (RAM / 2 + swap with the default overcommit ratio): the
      // page-file figure stops at the limit.
      pageFileUsageMb: 24208,
      pageFileTotalMb: 24208,
      committedMb: 27853,
      commitLimitMb: 24208,
      swapTotalMb: 8192,
      swapUsedMb: 1536,
      memoryType: 'DDR4',
      memorySpeed: '3200 MT/s',
      memoryManufacturer: 'Kingston',
      memoryFormFactor: 'SODIMM',
      moduleCount: 2,
      bankCount: 2,
      modules: [
        {manufacturer: 'Kingston', partNumber: 'KF432S20IBK2/32', memoryType: 'DDR4', bankLabel: 'BANK 0', formFactor: 'SODIMM', ratedSpeed: 3200, configuredSpeed: 3200, voltage: 1.2, capacity: '16 GB'},
        {manufacturer: 'Kingston', partNumber: 'KF432S20IBK2/32', memoryType: 'DDR4', bankLabel: 'BANK 2', formFactor: 'SODIMM', ratedSpeed: 3200, configuredSpeed: 3200, voltage: 1.2, capacity: '16 GB'},
      ],
    },
    gpus: profile.gpu ? [{
      deviceId: 'card0 · AMD Radeon 680M',
      utilizationPercent: round(wave(13, 2, 64), 1),
      temperatureCelsius: round(wave(25, 41, 63), 1),
      vramUsageMb: 812,
      coreClockMhz: round(wave(8, 400, 2200), 0),
      memoryClockMhz: 2400,
      memoryControllerLoadPercent: round(wave(10, 4, 30), 1),
      hotSpotTemperatureCelsius: round(wave(25, 48, 74), 1),
      powerWatts: round(wave(13, 4, 28), 1),
      fanSpeeds: [],
    }] : [],
    motherboard: profile.board ? {
      chipsetTemperatureCelsius: round(wave(40, 44, 52), 1),
      systemTemperatureCelsius: round(wave(50, 35, 41), 1),
      enhancedFans: [{rpm: Math.round(wave(20, 1850, 2600))}],
      systemFans: [{rpm: Math.round(wave(33, 900, 1300))}],
      voltageSensors: [
        {name: 'Vcore', voltageVolts: round(wave(6, 0.9, 1.3), 3), minVoltage: 0.85, maxVoltage: 1.4, isValid: true, dataSource: 'hwmon'},
        {name: '+12V', voltageVolts: 12.096, isValid: true, dataSource: 'hwmon'},
        {name: '+5V', voltageVolts: 5.04, isValid: true, dataSource: 'hwmon'},
        {name: '+3.3V', voltageVolts: 3.312, isValid: true, dataSource: 'hwmon'},
      ],
      loadSensors: [{loadType: 'CPU Total', loadPercent: cpuLoad, isValid: true, dataSource: 'sidecar'}],
    } : null,
    networkAdapters: [
      {
        adapterId: 'wlp2s0',
        throughputMbps: 0,
        uploadMbps: round(wave(6, 0.05, 2.4), 3),
        downloadMbps: round(wave(9, 0.2, 38), 3),
        latencyMs: 0,
        connectionType: 'Wireless',
        adapterName: 'wlp2s0',
        model: 'Intel Wi-Fi 6 AX201',
        description: 'Intel Corporation Wi-Fi 6 AX201',
        manufacturer: 'Intel Corporation',
        physicalMedium: 'Native 802.11',
        connectionState: 'Connected',
        macAddress: '3c:21:9c:4a:7e:10',
        ipAddress: '192.168.1.23',
        subnetMask: '255.255.255.0',
        defaultGateway: '192.168.1.1',
        dnsServers: ['192.168.1.1'],
        isConnected: true,
        isWireless: true,
        linkSpeedMbps: 866,
        driverVersion: 'iwlwifi 6.1.0',
        mtuSize: 1500,
        bytesSent: 1823345664 + Math.round(t * 120000),
        bytesReceived: 25634521088 + Math.round(t * 2400000),
        packetsSent: 3125532,
        packetsReceived: 19023111,
        dhcpEnabled: true,
      },
      {
        adapterId: 'enp0s31f6',
        throughputMbps: 0,
        uploadMbps: 0,
        downloadMbps: 0,
        connectionType: 'Ethernet',
        adapterName: 'enp0s31f6',
        model: 'Intel Ethernet I219-V',
        connectionState: 'Disconnected',
        macAddress: '54:e1:ad:12:9f:02',
        mtuSize: 1500,
      },
    ],
    storageDevices: [
      {
        deviceId: '/', deviceType: 'NVMe', model: 'Samsung SSD 980 PRO 1TB', serialNumber: 'S5GXNF0R123456',
        firmwareVersion: '5B2QGXA7', interfaceType: 'NVMe', formFactor: 'M.2',
        totalGb: 915, usedGb: 402, freeGb: 513, usagePercent: 43.9, utilizationPercent: round(wave(5, 0, 18), 1),
        temperatureCelsius: round(wave(45, 38, 47), 1), readSpeedMbps: round(wave(4, 0, 95), 2), writeSpeedMbps: round(wave(7, 0, 30), 2),
        readIops: 120, writeIops: 48, averageResponseTimeMs: 0.4,
        powerCycles: 1432, powerOnHours: 5120, unsafeShutdowns: 37, smartStatus: 'PASSED',
        availableSparePercent: 100, availableSpareThreshold: 10, percentageUsed: 3,
        totalBytesRead: 38823943143424, totalBytesWritten: 29233912954880,
        temperatureWarningThreshold: 82, temperatureCriticalThreshold: 85,
      },
      {
        deviceId: '/home', deviceType: 'SATA SSD', model: 'Crucial MX500 2TB', interfaceType: 'SATA',
        totalGb: 1831, usedGb: 1377, freeGb: 454, usagePercent: 75.2, utilizationPercent: round(wave(9, 0, 6), 1),
        temperatureCelsius: 36, readSpeedMbps: round(wave(6, 0, 12), 2), writeSpeedMbps: round(wave(11, 0, 4), 2),
        powerCycles: 802, powerOnHours: 14822, reallocatedSectors: 0, pendingSectors: 0, smartStatus: 'PASSED',
      },
      {
        // Filled to the brim and under 1 GiB: whole GiB say 0, the bytes say 64 MiB.
        deviceId: '/boot/efi', deviceType: 'NVMe', model: 'Samsung SSD 980 PRO 1TB', interfaceType: 'NVMe',
        totalGb: 0, usedGb: 0, freeGb: 0, totalBytes: 67108864, usedBytes: 67108864, usagePercent: 100, utilizationPercent: 100,
        smartStatus: 'PASSED',
      },
    ],
  };
  m.storageSummary = {totalCapacityGB: 2746, totalUsedGB: 1779, totalFreeGB: 967, avgTemp: 41, diskCount: 2, usagePercent: 64.8};
  m.system = {uptimeSeconds: round(273600 + 3 * 60 + t, 2), processCount: 241};
  if (profile.virtual) virtualMachine(m);
  // Loopback and tunnels are never listed: a machine with nothing else lists no adapter.
  if (profile.loopbackOnly) m.networkAdapters = [];
  return m;
}

// What a small virtual machine reports: no module details, a virtual disk without SMART data
// (the service still fills in default temperature limits), adapters that moved little.
function virtualMachine(m) {
  Object.assign(m.ram, {memoryType: 'Unknown', memorySpeed: 'Unknown', memoryManufacturer: 'Unknown', memoryFormFactor: 'Unknown',
    moduleCount: 0, bankCount: 0, modules: []});
  m.storageDevices = [{
    deviceId: '/', deviceType: 'Unknown', model: 'Unknown', interfaceType: 'Virtio', formFactor: 'Unknown',
    totalGb: 251, usedGb: 32, freeGb: 93, usagePercent: 25.6, utilizationPercent: 12.7, smartStatus: 'Unknown',
    temperatureWarningThreshold: 50, temperatureCriticalThreshold: 60,
  }];
  m.storageSummary = {totalCapacityGB: 251, totalUsedGB: 32, totalFreeGB: 93, avgTemp: 0, diskCount: 1, usagePercent: 25.6};
  m.networkAdapters[1] = {...m.networkAdapters[1], bytesReceived: 1021, packetsReceived: 14, bytesSent: 1100, packetsSent: 15};
}

const VIEWS = {dashboard: 0, cpu: 1, gpu: 2, memory: 3, network: 4, disk: 5, motherboard: 6};

export function viewNumber(name) {
  return VIEWS[name] !== undefined ? VIEWS[name] : 0;
}

const pick = (o, keys) => Object.fromEntries(keys.filter((k) => o[k] !== undefined && o[k] !== 0 && o[k] !== '').map((k) => [k, o[k]]));

// The "sensors" object of a stream frame for a view, trimmed as the service trims it.
export function sensorsFor(view, m) {
  const s = {};
  const basicCpu = {utilizationPercent: m.cpu.utilizationPercent, ...pick(m.cpu, ['temperatureCelsius', 'frequencyGhz'])};
  const basicNet = (a) => ({adapterId: a.adapterId, throughputMbps: a.throughputMbps, uploadMbps: a.uploadMbps, downloadMbps: a.downloadMbps,
    ...pick(a, ['latencyMs', 'latencyHost', 'connectionType', 'adapterName', 'model'])});
  const boardSummary = (b) => ({...pick(b, ['chipsetTemperatureCelsius', 'pchTemperatureCelsius', 'systemTemperatureCelsius']),
    enhancedFans: b.enhancedFans, systemFans: b.systemFans});
  const counts = (b) => ({voltageSensorsCount: b.voltageSensors.length, batteriesCount: 0,
    sensorsTotal: b.voltageSensors.length + b.enhancedFans.length + b.systemFans.length + (b.loadSensors || []).length});
  if (view === 0) {
    s.cpu = basicCpu;
    s.ram = {utilizationPercent: m.ram.utilizationPercent, availableMb: m.ram.availableMb};
    if (m.gpus.length) s.gpus = [pick(m.gpus[0], ['deviceId', 'utilizationPercent', 'temperatureCelsius', 'vramUsageMb'])];
    if (m.motherboard) s.motherboard = {...boardSummary(m.motherboard), ...counts(m.motherboard)};
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
    s.storageDriveLetters = m.storageDevices.map((d) => d.deviceId);
    s.storageSummary = m.storageSummary;
    s.system = m.system;
  } else if (view === 1) {
    s.cpu = {...basicCpu, ...pick(m.cpu, ['voltageVolts', 'coreUsages', 'coreTemperatures', 'fanRpm', 'powerWatts'])};
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
  } else if (view === 2) {
    if (m.gpus.length) s.gpus = m.gpus;
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
  } else if (view === 3) {
    s.ram = m.ram;
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
  } else if (view === 4) {
    s.networkAdapters = m.networkAdapters.map((a) => ({...a, interfaceType: a.connectionType}));
  } else if (view === 5) {
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
    s.storageDevices = m.storageDevices;
  } else if (view === 6) {
    s.cpu = basicCpu;
    if (m.motherboard) s.motherboard = {...boardSummary(m.motherboard), voltageSensors: m.motherboard.voltageSensors,
      loadSensors: m.motherboard.loadSensors, ...counts(m.motherboard)};
    s.networkAdapters = m.networkAdapters.slice(0, 1).map(basicNet);
  }
  return s;
}

const NAMES = ['chromium', 'KorvalisService', 'node', 'gnome-shell', 'Xwayland', 'pipewire', 'firefox-esr', 'code', 'systemd', 'NetworkManager',
  'dockerd', 'containerd', 'sshd', 'thunderbird', 'evolution-data', 'tracker-miner', 'gvfsd', 'bash', 'python3', 'cupsd', 'journald',
  'udisksd', 'upowerd', 'polkitd', 'dbus-daemon', 'KorvalisLHMService', 'wireplumber', 'gsd-power', 'nautilus', 'gjs'];

// Processes sorted as the kind's view sorts them; 64-bit figures as text.
export function processes(kind, t, limit) {
  const list = NAMES.map((name, i) => {
    const w = (p) => Math.abs(Math.sin((t / p) + i * 1.7));
    // Every fifth is another user's process whose storage counters the service may not read.
    const diskMeasured = i % 5 !== 3;
    const diskRead = diskMeasured ? Math.round(w(3) * ((i * 13) % 3) * 100) / 100 : 0;
    const diskWrite = diskMeasured ? Math.round(w(3) * ((i * 13) % 7) * 100) / 100 : 0;
    return {
      pid: 900 + i * 37,
      name,
      executablePath: `/usr/bin/${name}`,
      cpuPercent: Math.round(w(5) * (30 - i) * 10) / 10,
      memoryMb: String(Math.round(40 + ((i * 97) % 23) * 61 + w(40) * 20)),
      diskMeasured,
      diskReadMbps: diskRead,
      diskWriteMbps: diskWrite,
      diskIoMbps: Math.round((diskRead + diskWrite) * 100) / 100,
      networkIoMbps: Math.round(w(4) * ((i * 11) % 5) * 1000) / 1000,
      state: 'running',
      uptimeSeconds: String(3600 + i * 211),
      gpuPercent: i % 4 === 0 ? Math.round(w(6) * 25 * 10) / 10 : 0,
      gpuMemoryMb: i % 4 === 0 ? 64 + i : 0,
      networkRecvMbps: Math.round(w(4) * ((i * 11) % 5) * 700) / 1000,
      networkSendMbps: Math.round(w(4) * ((i * 11) % 5) * 300) / 1000,
      privateMemoryMb: '0',
      parentName: 'systemd',
      gpuDataSource: '',
      gpuEngine: '',
      gpuMemoryCommitted: 0,
      privateWorkingSetMb: '0',
      networkTotalRecvBytes: String(1000 * i),
      networkTotalSendBytes: String(400 * i),
      connectionsCount: (i * 3) % 9,
    };
  });
  const key = {
    cpu: (p) => p.cpuPercent,
    memory: (p) => Number(p.memoryMb),
    gpu: (p) => p.gpuPercent,
    disk: (p) => p.diskIoMbps,
    network: (p) => p.networkIoMbps,
  }[kind];
  let sorted = list.slice().sort((a, b) => key(b) - key(a));
  if (kind === 'gpu') sorted = sorted.filter((p) => p.gpuPercent > 0 || p.gpuMemoryMb > 0);
  if (kind === 'network') sorted = sorted.filter((p) => p.connectionsCount > 0);
  if (kind === 'disk') sorted = sorted.filter((p) => p.diskMeasured && p.diskIoMbps > 0);
  const n = limit === 0 ? 10 : limit;
  return {processes: sorted.slice(0, n), timestampMs: String(Date.now())};
}

const U64 = new Set(['availableMb', 'totalMb', 'usedMb', 'pageFileUsageMb', 'pageFileTotalMb', 'committedMb', 'vramUsageMb', 'totalGb', 'usedGb', 'freeGb',
  'totalBytesRead', 'totalBytesWritten', 'linkSpeedMbps', 'bytesSent', 'bytesReceived', 'packetsSent', 'packetsReceived']);

function protoJson(v) {
  if (Array.isArray(v)) return v.map(protoJson);
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, U64.has(k) && typeof x === 'number' ? String(x) : protoJson(x)]));
  }
  return v;
}

export function snapshotJson(m, withNetworkOnly = false) {
  const ts = new Date().toISOString();
  if (withNetworkOnly) {
    return protoJson({timestamp: ts, gpus: [], storageDevices: [], networkAdapters: m.networkAdapters, topProcesses: [], dataSources: {}});
  }
  return protoJson({
    timestamp: ts,
    cpu: m.cpu,
    ram: m.ram,
    gpus: m.gpus,
    storageDevices: m.storageDevices,
    ...(m.motherboard ? {motherboard: m.motherboard} : {}),
    networkAdapters: m.networkAdapters,
    topProcesses: [],
    dataSources: {cpu: 'PDH', gpu: 'D3DKMT', storage_total_gb: '2746', storage_disk_count: '2'},
  });
}

export function inventory(profile) {
  if (profile.virtual) return virtualInventory();
  const components = [
    {componentType: 'CPU', manufacturer: '', model: '12th Gen Intel(R) Core(TM) i7-1260P', serialNumber: '',
      properties: {cores: '8', threads: '16', base_frequency: '2100.000000', l1Cache: '1152 KB', l2Cache: '9216 KB', l3Cache: '18432 KB',
        sockets: '1', socket_designation: 'U3E1', manufacturing_process: 'Intel 7', stepping: '3', sensor_count: '28'}},
    ...(profile.gpu ? [{componentType: 'GPU', manufacturer: '', model: 'AMD Radeon 680M', serialNumber: '',
      properties: {memory_mb: '2048', vram_type: '', driver_version: 'amdgpu', pcie_generation: '0', pcie_lanes: '0', bus_width: '0', driver_installed: 'true', data_source: 'DRM'}}] : []),
    {componentType: 'Memory', manufacturer: '', model: '', serialNumber: '', properties: {total_mb: '32032'}},
    {componentType: 'Storage', manufacturer: 'Samsung', model: 'Samsung SSD 980 PRO 1TB', serialNumber: 'S5GXNF0R123456',
      properties: {total_gb: '915', type: 'NVMe', drive_letter: '/', interface: 'NVMe', firmware: '5B2QGXA7'}},
    {componentType: 'Storage', manufacturer: 'Crucial', model: 'Crucial MX500 2TB', serialNumber: '',
      properties: {total_gb: '1831', type: 'SATA SSD', drive_letter: '/home', interface: 'SATA', firmware: 'M3CR046'}},
    {componentType: 'Motherboard', manufacturer: 'LENOVO', model: '21AH00BXMX', serialNumber: '',
      properties: {bios_version: 'N3MET16W (1.15 )', bios_date: '05/09/2023', socket: 'Unknown', form_factor: 'ATX', superio_chip: 'Unknown',
        motherboard_serial: 'Unknown', motherboard_part_number: 'Unknown', motherboard_version: 'SDK0T76463 WIN', smbios_version: '3.3'}},
  ];
  return {timestamp: new Date().toISOString(), components};
}

// The inventory of a virtual machine as the service builds it: a hypervisor's CPU leaves, no GPU,
// no firmware tables.
function virtualInventory() {
  const components = [
    {componentType: 'CPU', manufacturer: '', model: 'AMD EPYC', serialNumber: '',
      properties: {cores: '8', threads: '8', base_frequency: '2096.000000', l1Cache: '32 KB I + 48 KB D', l2Cache: '1 MB', l3Cache: 'Unknown',
        sockets: '1', socket_designation: 'Unknown', manufacturing_process: 'Unknown', stepping: 'Family 26 Model 2 Stepping 1', sensor_count: '0'}},
    {componentType: 'GPU', manufacturer: '', model: 'GPU Not Detected', serialNumber: '',
      properties: {memory_mb: '0', vram_type: '', driver_version: '', pcie_generation: '0', pcie_lanes: '0', bus_width: '0',
        driver_installed: 'false', data_source: 'Unknown', driver_status: 'No GPU found'}},
    {componentType: 'Memory', manufacturer: '', model: '', serialNumber: '', properties: {total_mb: '24103'}},
    {componentType: 'Storage', manufacturer: 'Unknown', model: '/', serialNumber: '99663556694126',
      properties: {total_gb: '251', type: 'Unknown', drive_letter: '/', interface: 'Virtio', firmware: 'Unknown'}},
    {componentType: 'Motherboard', manufacturer: 'Unknown', model: 'Unknown', serialNumber: '',
      properties: {bios_version: 'Unknown', bios_date: 'Unknown', socket: 'Unknown', form_factor: 'Unknown', superio_chip: 'Unknown',
        motherboard_serial: 'Unknown', motherboard_part_number: 'Unknown', motherboard_version: 'Unknown', smbios_version: 'Unknown',
        smbios_major_version: 'Unknown', smbios_minor_version: 'Unknown', rgb_supported: 'false', voltage_sensor_count: '0',
        temperature_sensor_count: '0', fan_sensor_count: '0'}},
  ];
  return {timestamp: new Date().toISOString(), components};
}

export function alert(id, over = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    id,
    timestamp: now,
    timestampMs: now * 1000,
    component: 'CPU',
    componentId: 'CPU0',
    type: 'warning',
    alertType: 'anomaly',
    severity: 'warning',
    message: 'The CPU temperature rose well above its usual level for this load.',
    title: 'CPU running hot',
    currentValue: 91.5,
    thresholdValue: 85,
    baselineValue: 62.3,
    deviationSigma: 3.4,
    // Not measured: the service sends null.
    failureProbability: null,
    timeToFailureHours: null,
    confidenceScore: 0.82,
    recommendedAction: 'Check that the fan turns and the air vents are clear.',
    acknowledged: false,
    status: 'active',
    ...over,
  };
}

export const SETTINGS_SCHEMA = {
  sections: [
    {id: 'general', titleKey: 'settings.general', descriptionKey: 'settings.applicationConfiguration'},
    {id: 'monitoring', titleKey: 'settings.monitoring', descriptionKey: 'settings.applicationConfiguration'},
    {id: 'alerts', titleKey: 'settings.alerts', descriptionKey: 'settings.applicationConfiguration'},
    {id: 'appearance', titleKey: 'settings.appearance', descriptionKey: 'settings.applicationConfiguration'},
  ],
  options: [
    {key: 'LANGUAGE', section: 'appearance', type: 'enum', labelKey: 'settings.language', tooltipKey: 'settings.language', defaultValue: 'en', options: ['en', 'el']},
    {key: 'TEMP_UNIT', section: 'appearance', type: 'enum', labelKey: 'settings.temperatureUnit', tooltipKey: 'settings.temperatureUnit', defaultValue: 'c', options: ['c', 'f']},
    {key: 'DATE_FORMAT', section: 'appearance', type: 'enum', labelKey: 'config.dateFormat.label', tooltipKey: 'config.dateFormat.tooltip', defaultValue: 'dmy', options: ['dmy', 'mdy', 'ymd']},
    {key: 'START_WITH_WINDOWS', section: 'general', type: 'boolean', labelKey: 'settings.startWithWindows', tooltipKey: 'settings.startWithWindows', defaultValue: 'true'},
    {key: 'SHOW_TRAY_ICON', section: 'appearance', type: 'boolean', labelKey: 'settings.showInTray', tooltipKey: 'settings.showInTray', defaultValue: 'true'},
    {key: 'MINIMIZE_TO_TRAY', section: 'appearance', type: 'boolean', labelKey: 'settings.minimizeToTray', tooltipKey: 'settings.minimizeToTray', defaultValue: 'true'},
    {key: 'SHOW_TOOLTIPS', section: 'appearance', type: 'boolean', labelKey: 'settings.showTooltips', tooltipKey: 'settings.showTooltips', defaultValue: 'true'},
    {key: 'ENABLE_ALERTS', section: 'alerts', type: 'boolean', labelKey: 'settings.enableAlerts', tooltipKey: 'settings.enableAlerts', defaultValue: 'true'},
    {key: 'CPU_TEMP_THRESHOLD', section: 'alerts', type: 'int', labelKey: 'settings.cpuTempThreshold', tooltipKey: 'settings.cpuTempThreshold', defaultValue: '80'},
    {key: 'GPU_TEMP_THRESHOLD', section: 'alerts', type: 'int', labelKey: 'settings.gpuTempThreshold', tooltipKey: 'settings.gpuTempThreshold', defaultValue: '85'},
    {key: 'HARDWARE_POLL_MS', section: 'monitoring', type: 'int', labelKey: 'settings.updateInterval', tooltipKey: 'settings.updateInterval', defaultValue: '1000'},
  ],
};
