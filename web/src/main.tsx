import { render } from 'preact';
import { App } from './app/App';
import { AccountFooter } from './app/AccountFooter';
import { registerScreens } from './core/extension-points';
import { startPage } from './app/startup';
import { CodeCard } from './board/CommandCodeDialog';
import { CameraPicker } from './cameras/CameraPicker';
import { CameraThumbnail } from './cameras/CameraThumbnail';
import { JobList } from './jobs/JobList';
import { LiveVideo } from './live/LiveVideo';
import { OrderPanel } from './order/OrderPanel';
import { followBoardStations } from './order/station-filter';
import { SettingsDialog } from './settings/SettingsDialog';
import './styles/app.css';
import './styles/screens.css';

registerScreens({
  orderPanel: OrderPanel,
  jobList: JobList,
  accountFooter: AccountFooter,
  settingsDialog: SettingsDialog,
  cameraPicker: CameraPicker,
  liveVideo: LiveVideo,
  cameraThumbnail: CameraThumbnail,
  codeCard: CodeCard,
});
followBoardStations();

const root = document.getElementById('root');
if (root) render(<App />, root);
void startPage();
