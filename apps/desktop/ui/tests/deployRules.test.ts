import { describe, expect, it } from 'vitest';
import {
  boxCounts,
  defaultServiceForm,
  folderStamp,
  hoursValid,
  joinPath,
  labelTop,
  maskStreamUrl,
  readServiceForm,
  serviceConfig,
  storableServiceForm,
  withAlpha,
} from '../src/pages/deploy/deployRules';

describe('deploy rules', () => {
  it('joins a parent and a name with one slash; a backslash is part of a Linux name', () => {
    expect(joinPath('/home/u/out', 'm')).toBe('/home/u/out/m');
    expect(joinPath('/home/u/out///', 'm')).toBe('/home/u/out/m');
    expect(joinPath('/', 'm')).toBe('/m');
    expect(joinPath('/data/a\\b', 'm')).toBe('/data/a\\b/m');
  });

  it('stamps folder names to the minute', () => {
    expect(folderStamp(new Date(2025, 2, 7, 9, 5, 59))).toBe('20250307_0905');
  });

  it.each([
    ['', true],
    ['07:00-19:00', true],
    ['7:00-19:00', true],
    [' 07:00 - 19:00 ', true],
    ['00:00-24:00', true],
    ['07-19', false],
    ['7:0-19:00', false],
    ['全天', false],
    ['25:00-26:00', false],
    ['24:00-12:00', false],
    ['07:60-19:00', false],
    ['07:00-24:30', false],
  ])('active hours %j valid: %s', (text, ok) => {
    expect(hoursValid(text)).toBe(ok);
  });

  it('turns the form into the configuration, a blank name into the masked address', () => {
    const form = {
      ...defaultServiceForm(),
      streams: [
        { name: ' 门口 ', url: ' rtsp://a/1 ' },
        { name: '  ', url: 'rtsp://admin:pw@cam:554/live' },
        { name: '空', url: '   ' },
      ],
      hours: ' 07:00-19:00 ',
      mqttPass: 's3cret',
      reflux: false,
      refluxLow: 0.6,
      refluxHigh: 0.4,
    };
    const c = serviceConfig(form);
    expect(c.streams).toEqual([
      { name: '门口', url: 'rtsp://a/1' },
      { name: 'rtsp://***@cam:554/live', url: 'rtsp://admin:pw@cam:554/live' },
    ]);
    expect(c.alert).toEqual({ labels: [], min_score: 0.5, cooldown: 60, hours: '07:00-19:00', save_image: true });
    expect(c.mqtt).toMatchObject({ port: 1883, topic: 'tloom/alarm', password: 's3cret' });
    expect(c.reflux).toEqual({ enabled: false, low: 0.6, high: 0.4, interval: 60 });
    expect(c).toMatchObject({ gpu: true, max_side: 1280, host: '0.0.0.0', port: 8090, interval: 1 });
    expect(serviceConfig({ ...form, streams: [{ name: 'x', url: '' }] }).streams).toEqual([]);
  });

  it('stores the form without a password and reads back defaults for what is missing', () => {
    const form = {
      ...defaultServiceForm(),
      streams: [{ name: 'a', url: 'rtsp://admin:pw@cam/1' }],
      mqttUser: 'u',
      mqttPass: 's3cret',
    };
    const stored = storableServiceForm(form);
    expect(stored).not.toContain('s3cret');
    expect(stored).not.toContain('pw@');
    const back = readServiceForm(stored);
    expect(back.streams).toEqual([{ name: 'a', url: 'rtsp://cam/1' }]);
    expect(back.mqttUser).toBe('u');
    expect(back.mqttPass).toBe('');
    expect(readServiceForm('{"port": 9000}')).toEqual({ ...defaultServiceForm(), port: 9000 });
    expect(readServiceForm('not json')).toEqual(defaultServiceForm());
    expect(readServiceForm('[1]')).toEqual(defaultServiceForm());
  });

  it('masks the user part of stream addresses only', () => {
    expect(maskStreamUrl('rtsp://admin:p@ss@cam/live')).toBe('rtsp://***@cam/live');
    expect(maskStreamUrl('rtsp://cam/a@b')).toBe('rtsp://cam/a@b');
    expect(maskStreamUrl('/videos/a@b.mp4')).toBe('/videos/a@b.mp4');
  });

  it('counts boxes by class name, an unnamed index as text, and places labels', () => {
    expect(
      boxCounts(
        [
          [0, 0, 1, 1, 0, 0.9],
          [0, 0, 1, 1, 0, 0.8],
          [0, 0, 1, 1, 5, 0.5],
        ],
        ['cat'],
      ),
    ).toEqual({ cat: 2, '5': 1 });
    expect(withAlpha('#ff0000', 0.12)).toBe('#ff00001f');
    expect(withAlpha('00ff00', 0.12)).toBe('#00ff001f');
    expect(withAlpha('red', 0.12)).toBe('red');
    expect(labelTop(100, 2)).toBe(64);
    expect(labelTop(30, 2)).toBe(30);
  });
});
