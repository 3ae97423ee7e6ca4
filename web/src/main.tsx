import { render } from 'preact';
import { App } from './app/App';
import { registerScreens } from './app/extension-points';
import { CameraPickerStandIn } from './app/stand-ins';
import { startPage } from './app/startup';
import './styles/app.css';

registerScreens({ cameraPicker: CameraPickerStandIn });

const root = document.getElementById('root');
if (root) render(<App />, root);
void startPage();
